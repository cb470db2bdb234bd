#pragma once
// One HTTP/1.1 listener, plain or TLS, shared by the API server and the MCP endpoint.
// All Beast/Asio session code lives in http_listener.cpp.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace mcpbridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct PeerInfo {
  std::string remote;  // "ip:port" of the connection
};

// Outcome of one serve() run.
struct ServeResult {
  boost::system::error_code ec;  // set when binding or serving failed
  std::string text;              // the error text for logs and the start failure
  bool addressInUse() const { return ec == asio::error::address_in_use; }
  explicit operator bool() const { return static_cast<bool>(ec); }
};

// Request bodies are bounded like the page's own messages: a body larger than a
// WebSocket message could not be forwarded anyway.
inline constexpr std::uint64_t kMaxBodyBytes = 64ull * 1024 * 1024;

class HttpListener {
 public:
  struct Handler {
    // Answers one request; nullopt hands the connection to upgrade.
    std::function<asio::awaitable<std::optional<Response>>(Request&, const PeerInfo&)> handle;
    // Answer for a request whose body could not be read (too large).
    std::function<Response(const Request&, const PeerInfo&)> unreadable;
    // Takes over the connection, with the bytes read after the request (a WebSocket
    // frame may come in the same packet as the upgrade request).
    std::function<asio::awaitable<void>(PlainStream, Request, PeerInfo, std::string)> upgradePlain;
    std::function<asio::awaitable<void>(TlsStream, Request, PeerInfo, std::string)> upgradeTls;
  };

  // Empty cert and key: plain HTTP.
  HttpListener(asio::any_io_executor ex, Handler h, std::string tlsCert = {}, std::string tlsKey = {});
  ~HttpListener();

  // Binds addr ("ip:port", or "name:port" bound to the name's first address, IPv4 first)
  // and serves until shutdown(). Another call serves again,
  // so a caller can probe the next port after "address already in use".
  asio::awaitable<ServeResult> serve(std::string addr);

  // Stops accepting, closes idle connections, lets busy ones finish their answer
  // and closes what is left after the deadline. Upgraded connections are not ours.
  void shutdown(std::chrono::milliseconds deadline);
  // shutdown(), then waits until every connection has ended or the deadline passed.
  asio::awaitable<void> gracefulShutdown(std::chrono::milliseconds deadline);
  bool wasShutdown() const { return shutdown_; }
  // Bound address as "ip:port", empty when not listening.
  std::string localAddress() const;
  bool isTls() const { return !tlsCert_.empty() || !tlsKey_.empty(); }

 private:
  struct Conn;
  template <class Stream>
  asio::awaitable<void> session(Stream stream, std::shared_ptr<Conn> conn, PeerInfo peer);
  asio::awaitable<void> startSession(asio::ip::tcp::socket sock);
  void forget(const std::shared_ptr<Conn>& c);

  asio::any_io_executor ex_;
  Handler h_;
  std::string tlsCert_, tlsKey_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::list<std::shared_ptr<Conn>> conns_;
  std::unique_ptr<asio::steady_timer> deadline_;
  bool shutdown_ = false;
};

// Splits "host:port" (IPv6 in brackets); false when the port is no port number.
bool splitHostPort(const std::string& addr, std::string& host, unsigned short& port);
// Splits "ip:port" (IPv6 in brackets) into an endpoint; false when it is no such address.
bool parseEndpoint(const std::string& addr, asio::ip::tcp::endpoint& ep);

}  // namespace mcpbridge
