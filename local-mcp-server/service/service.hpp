#pragma once
// The service commands: start (foreground or background), stop and status.
#include <memory>
#include <optional>
#include <string>

namespace mcpbridge {

class HttpServer;
class McpServer;

// The API server and the MCP server as the service wires them: the page
// registry link, the origin and host checks, the status answer and the page
// upgrades. Call on the service's thread after the registry has started.
std::unique_ptr<HttpServer> makeApiServer();
std::unique_ptr<McpServer> makeMcpServer();

// The command line, for the background copy that re-runs the program.
void setProgramArgs(int argc, char** argv);

// Each returns the outcome text to print, or nullopt when there is nothing to print.
struct Service {
  std::optional<std::string> Start();
  std::optional<std::string> Stop();
  std::optional<std::string> Status();
};

}  // namespace mcpbridge
