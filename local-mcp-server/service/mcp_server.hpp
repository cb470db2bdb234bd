#pragma once
// The Model Context Protocol endpoint "/mcp" over streamable HTTP (JSON answers,
// no server-sent streams, no sessions) with the bridge's three tools.
#include <optional>
#include <string>
#include <vector>

#include "service/forward.hpp"
#include "service/http_listener.hpp"
#include "service/http_server.hpp"

namespace mcpbridge {

inline constexpr const char* kMcpServerName = "mcpbridge";
inline constexpr const char* kMcpServerVersion = "1.0.0";
// Newest first: an unknown requested version is answered with the newest.
inline const std::vector<std::string> kMcpProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26"};

// One tool result: a single text item, optionally marked as an error.
struct ToolResult {
  std::string text;
  bool isError = false;
};

class McpServer {
 public:
  McpServer(PageLink link, AuthSettings auth);

  HttpListener::Handler handler();
  asio::awaitable<std::optional<Response>> handle(Request& req, const PeerInfo& peer);
  // One JSON-RPC message; nullopt for notifications and responses.
  asio::awaitable<std::optional<json::value>> dispatch(const json::value& msg);

  json::value toolsList() const;
  asio::awaitable<ToolResult> onPing(const json::object& args);
  asio::awaitable<ToolResult> onCreatePage(const json::object& args);
  asio::awaitable<ToolResult> onStartPageGenerating(const json::object& args);

 private:
  PageLink link_;
  AuthSettings auth_;
};

}  // namespace mcpbridge
