#pragma once
#include <string>

namespace mcpbridge {
// One log line of the API and MCP layers, with the caller's source position.
void apiLog(const char* file, int line, const std::string& msg);
}  // namespace mcpbridge
