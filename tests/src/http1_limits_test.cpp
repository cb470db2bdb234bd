// Requests that HTTP/1.1 refuses (too long, malformed, ambiguous) get a status
// and a closed connection, over the plain and the TLS port, sent byte for byte
// over a raw socket.
#include "tests/src/service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <csignal>
#include <memory>

namespace fontdock::e2e {
namespace {

// Sends `request` as it stands over a new connection (TLS offering only
// http/1.1 when `tls`) and returns everything the service sends until it
// closes the connection.
std::string exchange(std::uint16_t port, const std::string& request, bool tls) {
  std::signal(SIGPIPE, SIG_IGN);  // the service may close before all is sent
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return got;
  }
  char buf[16 * 1024];
  if (!tls) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(ssl.get(), alpn, sizeof alpn);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) == 1) {
    std::size_t n = 0;
    SSL_write_ex(ssl.get(), request.data(), request.size(), &n);
    while (SSL_read_ex(ssl.get(), buf, sizeof buf, &n) == 1) got.append(buf, n);
  }
  ::close(fd);
  return got;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Http1Limits, RefusedRequestsGetAStatusAndCloseTheConnection) {
  Service s;
  s.start();
  const std::string host = "Host: 127.0.0.1\r\n";
  // A form whose closing delimiter never comes: the settings route reads the
  // body to its end, through the trailer.
  const std::string open_form = "--b\r\nContent-Disposition: form-data; name=\"hosts\"\r\n\r\nhttps://t.example\r\n";
  auto chunked = [&](const std::string& trailer) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", open_form.size());
    return "POST /make-settings HTTP/1.1\r\n" + host +
           "Content-Type: multipart/form-data; boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" +
           open_form + "\r\n0\r\n" + trailer + "\r\n";
  };
  std::string big_trailer;
  while (big_trailer.size() < 200 * 1024) big_trailer += "X-Trailer: " + std::string(1000, 't') + "\r\n";

  struct Case {
    std::string name, request, status;
    std::string path;     // the request's path, logged as "url: " when it was read
    bool logged;
    bool cross_origin;  // the answer passed the router's layers
  };
  const std::vector<Case> cases = {
      {"request line over 64 KiB", "GET /long-line" + std::string(70000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", "414",
       "/long-line", false, false},
      {"request line within 64 KiB",
       "GET /within-line" + std::string(60000, 'a') + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "404",
       "/within-line", true, true},
      {"header fields over 64 KiB", "GET /big-fields HTTP/1.1\r\n" + host + "X-Big: " + std::string(70000, 'x') + "\r\n\r\n",
       "431", "/big-fields", true, false},
      {"header fields within 64 KiB",
       "GET /current-version?fields HTTP/1.1\r\n" + host + "Connection: close\r\nX-Big: " + std::string(60000, 'x') +
           "\r\n\r\n",
       "200",
       "/current-version?fields", true, true},
      {"trailer over the limit", chunked(big_trailer), "431", "/make-settings", true, true},
      {"bare LF ending the request line", "GET /bare-lf-line HTTP/1.1\n" + host + "\r\n", "400", "/bare-lf-line", false,
       false},
      {"bare LF ending a header field", "GET /bare-lf-field HTTP/1.1\r\nHost: 127.0.0.1\nX-A: b\r\n\r\n", "400",
       "/bare-lf-field", true, false},
      {"no request line", std::string("\x16\x03\x01 hello\r\n\r\n"), "400", "", false, false},
      {"two Host headers", "GET /two-hosts HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", "400", "/two-hosts",
       true, false},
      {"foreign Host with a body over the limit",
       "POST /upload-font HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 104857601\r\n\r\n", "403", "/upload-font",
       true, false},
  };
  const std::string next = "GET /current-version HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  for (bool tls : {false, true}) {
    const auto port = tls ? s.https_port : s.http_port;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (tls ? " over TLS" : ""));
      const auto before = s.log().size();
      auto answer = exchange(port, c.request, tls);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " ")) << answer.substr(0, 300);
      EXPECT_EQ(has(answer, "access-control-allow-private-network: true\r\n"), c.cross_origin) << answer.substr(0, 300);
      EXPECT_TRUE(has(answer, "\r\nconnection: close\r\n")) << answer.substr(0, 300);
      if (!c.path.empty()) {
        auto log = s.log().substr(before);
        EXPECT_EQ(has(log, "url: " + c.path), c.logged) << log;
      }
      EXPECT_TRUE(exchange(port, next, tls).starts_with("HTTP/1.1 200 ")) << "a new connection is served";
    }
  }
  // The settings route never saw the broken form through.
  EXPECT_EQ(sh("curl -s " + s.http("/get-white-list")).out, R"({"whiteList":[]})");
}

}  // namespace
}  // namespace fontdock::e2e
