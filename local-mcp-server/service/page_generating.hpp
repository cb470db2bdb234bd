#pragma once
#include <string>
#include <string_view>

namespace mcpbridge {

// Rewrites the page's start-page answer into the agent's form; an answer that is
// not a JSON object (or null) comes back unchanged.
std::string normalizeStartPageGeneratingResponse(std::string_view answer, const std::string& generatingTaskId);

}  // namespace mcpbridge
