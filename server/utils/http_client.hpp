#pragma once
// One GET to an outside service through libcurl. The call blocks, so
// coroutines run it on the blocking pool (fetch_text).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace fontdock::utils {

struct HttpGetOptions {
  std::chrono::milliseconds connect_timeout{1000};
  // The whole exchange, body included.
  std::chrono::milliseconds total_timeout{3000};
  // A longer body fails the call (logged at ERROR): any local process may
  // hold the managers' ports while they are not running.
  std::size_t max_body = std::size_t{64} << 20;
};

struct HttpReply {
  long status = 0;
  std::optional<std::string> content_type;
  std::string body;
};

// True for a URL whose host is a loopback address ("127.x.x.x", "[::1]",
// "localhost").
bool is_loopback_url(const std::string& url);

// GET with no header of our own. A loopback URL is never sent through a proxy
// and its server certificate is not checked; other URLs keep the proxy
// settings and the certificate check. Redirects are not followed. Returns the
// reply or the client's error text; a body over `max_body` is an error.
std::variant<HttpReply, std::string> http_get(const std::string& url, const HttpGetOptions& options);

// http_get on the blocking pool; the body decoded to text by the reply's
// charset (byte-order mark first, UTF-8 by default).
boost::asio::awaitable<std::variant<std::string, std::string>> fetch_text(std::string url, HttpGetOptions options);

}  // namespace fontdock::utils
