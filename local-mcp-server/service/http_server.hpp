#pragma once
// The bridge's HTTP API: route table, access check, request records and replies.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/forward.hpp"
#include "service/http_listener.hpp"
#include "service/mcp_req_message.hpp"

namespace mcpbridge {

struct handlerInfo {
  std::string hMsg;
  std::string hType;
};
const std::map<std::string, handlerInfo>& handlerInfoMap();

// Query parameters in order; get() gives the first value of a key, or "".
struct QueryParams {
  std::vector<std::pair<std::string, std::string>> items;
  std::string get(std::string_view key) const;
};
QueryParams parseQuery(std::string_view rawQuery);

// Origins and hosts the API and the MCP endpoint accept (the upgrade's token rules are
// the WebSocket endpoint's own).
struct AuthSettings {
  std::function<bool(std::string_view origin)> isAllowedOrigin;  // the upgrade's allowed origins
  std::string listenIp = "127.0.0.1";                            // the --listen address or name
};

// A request's Origin (when present, even empty), its Sec-Fetch-Site and its Host decide
// whether a browser page or a rebound DNS name is driving the API; empty result means allowed.
std::string refuseOriginOrHost(const Request& req, const AuthSettings& auth);
bool isLoopbackOrListenHost(std::string_view hostHeader, const std::string& listenIp);

std::pair<std::string, std::vector<std::string>> normalizeTargetNodeIds(std::string_view id, std::string_view ids);
bool shouldForwardOutputFormat(std::string_view key);
json::array normalizeVariablePayload(const json::value& v);
void applyVariableCommonFields(McpReqMessage& rec, const json::object& o);
// {"success": false, "message": "..."} laid out exactly so.
std::string responseMsgBody(bool success, std::string_view message);
// Boolean forms of the query: 1 t T TRUE true True 0 f F FALSE false False.
std::optional<bool> parseBool(std::string_view s);
std::string_view trimSpace(std::string_view s);

class HttpServer {
 public:
  struct Hooks {
    std::function<std::string()> status;  // the status text of GET /api/status
    std::function<asio::awaitable<void>(PlainStream, Request, PeerInfo, std::string)> wsPlain;
    std::function<asio::awaitable<void>(TlsStream, Request, PeerInfo, std::string)> wsTls;
  };
  HttpServer(PageLink link, AuthSettings auth, Hooks hooks);

  // The route table behind the access check, for a listener.
  HttpListener::Handler handler();
  // Answers one request; nullopt: hand the connection to the WebSocket endpoint.
  asio::awaitable<std::optional<Response>> handle(Request& req, const PeerInfo& peer);

 private:
  using Route = std::function<asio::awaitable<std::string>(Request&, const PeerInfo&)>;
  void registerMcpApiRoutes(const std::string& prefix);
  asio::awaitable<std::string> commonHandler(Request& req, const PeerInfo& peer, const std::string& key);
  asio::awaitable<std::string> startPageGeneratingCommonHandler(Request& req, const PeerInfo& peer);

  PageLink link_;
  AuthSettings auth_;
  Hooks hooks_;
  std::map<std::pair<http::verb, std::string>, Route> routes_;
};

}  // namespace mcpbridge
