#pragma once
// The page's WebSocket endpoint on "/" and "/ws", and the access check of upgrades.
#include <optional>
#include <string>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "service/common.hpp"

namespace mcpbridge {

namespace beast = boost::beast;
namespace http = beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

bool isWebSocketRequest(const HttpRequest& req);
std::string getHeaderAuthToken(const HttpRequest& req);
std::string getUrlParamAuthToken(const HttpRequest& req);
std::string getUrlParamDocid(const HttpRequest& req);
std::string getClientAddr(const HttpRequest& req, const std::string& remoteAddr);

// Sets the CORS headers of every answer (step 1 of the access check).
void setCorsHeaders(const HttpRequest& req, HttpResponse& res);
void setCorsHeaders(std::string_view origin, HttpResponse& res);
// Token and docid checks of a WebSocket upgrade (step 3). Returns the refusal (401 or
// 400, logged) or nullopt when the request may go on (also for non-upgrades).
std::optional<HttpResponse> checkWsAuth(const HttpRequest& req, const std::string& remoteAddr);

// The endpoint. Takes over the stream: 400 for a non-upgrade, 403 for a foreign Origin,
// otherwise upgrades and runs the connection until it ends. `early`: bytes read after
// the request, the start of the page's first frames.
asio::awaitable<void> connHandler(beast::tcp_stream stream, HttpRequest req, std::string early = {});
asio::awaitable<void> connHandler(beast::ssl_stream<beast::tcp_stream> stream, HttpRequest req,
                                  std::string early = {});

// Creates the registry and starts its task. The service does this before any listener
// opens, so that a page connecting the moment a port opens finds it.
void startWsRegistry();
// Logs the ws/wss lines for the listeners that exist.
void startWsServer();
void waitForWsShutdown();

}  // namespace mcpbridge
