// HTTP/1.1 over a raw socket, plain and TLS: requests that it refuses (too
// long, malformed, ambiguous) get a status and a closed connection; requests
// sent back to back and large answers pass whole.
#include "tests/src/service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/json.hpp>

#include <csignal>
#include <memory>

namespace fontdock::e2e {
namespace {

// One connection to the service over a raw socket, with TLS offering only
// http/1.1 when asked; bytes go out exactly as given.
class Connection {
 public:
  Connection(std::uint16_t port, bool tls) {
    std::signal(SIGPIPE, SIG_IGN);  // the service may close before all is sent
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr = fontdock::testing::loopback(port);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!ok_ || !tls) return;
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    ssl_.reset(SSL_new(ctx_.get()));
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(ssl_.get(), alpn, sizeof alpn);
    SSL_set_fd(ssl_.get(), fd_);
    ok_ = SSL_connect(ssl_.get()) == 1;
  }
  ~Connection() { ::close(fd_); }

  void send(const std::string& bytes) {
    if (!ok_) return;
    std::size_t n = 0;
    if (ssl_)
      SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &n);
    else
      ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Received bytes until `text` has arrived `count` times in all that was
  // received, or the connection ended.
  const std::string& receive_until(const std::string& text, std::size_t count = 1) {
    auto seen = [&] {
      std::size_t n = 0;
      for (auto at = got_.find(text); at != std::string::npos; at = got_.find(text, at + 1)) ++n;
      return n;
    };
    while (ok_ && seen() < count) receive_some();
    return got_;
  }
  // Received bytes until there are at least `n`.
  const std::string& receive_at_least(std::size_t n) {
    while (ok_ && got_.size() < n) receive_some();
    return got_;
  }
  // Everything until the service closes the connection.
  const std::string& receive_all() {
    while (ok_) receive_some();
    return got_;
  }
  // Asks the service to change its keys too.
  void update_keys() { SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_REQUESTED); }

 private:
  void receive_some() {
    char buf[16 * 1024];
    std::size_t n = 0;
    if (ssl_) {
      ok_ = SSL_read_ex(ssl_.get(), buf, sizeof buf, &n) == 1;
    } else {
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      ok_ = r > 0;
      n = ok_ ? static_cast<std::size_t>(r) : 0;
    }
    got_.append(buf, n);
  }

  int fd_ = -1;
  bool ok_ = false;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, &SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, &SSL_free};
  std::string got_;
};

// Sends `request` over a new connection and returns all the service sends
// until it closes the connection.
std::string exchange(std::uint16_t port, const std::string& request, bool tls) {
  Connection c(port, tls);
  c.send(request);
  return c.receive_all();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// `size` bytes of varied values.
std::string varied_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  return bytes;
}

// Uploads `bytes` into the service's empty upload cache, which GET /font-file
// serves; returns the file's path there.
std::string cached_file(const Service& s, const std::string& bytes) {
  write_file(s.root() / "src/big.ttf", bytes);
  EXPECT_EQ(sh("curl -sk --http1.1 -F key=big -F " + quote("font=@" + (s.root() / "src/big.ttf").string()) + " " +
               s.https("/upload-font"))
                .out,
            R"({"code":0,"status":"success","message":""})");
  auto listing = boost::json::parse(sh("curl -s " + s.http("/cache-fonts")).out).as_array();
  EXPECT_EQ(listing.size(), 1u);
  return listing.empty() ? std::string() : std::string(listing[0].as_object().at("filePath").as_string());
}

// Resident memory of a process, in KiB.
long rss_kib(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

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
  // Header fields of many short lines, `size` bytes with the blank line that
  // ends them: the first lines are parsed before the rest has been read.
  auto many_fields = [&](const std::string& path, std::size_t size) {
    std::string fields = host + "Connection: close\r\n";
    for (int i = 0; fields.size() + 2 < size; ++i) {
      std::string name = "X-F" + std::to_string(i) + ": ";
      std::size_t left = size - 2 - fields.size() - name.size() - 2;  // for this line's value
      fields += name + std::string(left > 200 ? 100 : left, 'f') + "\r\n";
    }
    return "GET " + path + " HTTP/1.1\r\n" + fields + "\r\n";
  };
  // A request tucked behind a body whose end cannot be told.
  auto framed = [&](const std::string& path, const std::string& version, const std::string& coding) {
    return "POST " + path + " " + version + "\r\n" + host + "Transfer-Encoding: " + coding +
           "\r\n\r\nGET /smuggled HTTP/1.1\r\n" + host + "\r\n";
  };

  struct Case {
    std::string name, request, status;
    std::string path;     // the request's path, logged as "url: " when it reached the router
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
       "431", "/big-fields", false, false},
      {"header fields within 64 KiB",
       "GET /current-version?fields HTTP/1.1\r\n" + host + "Connection: close\r\nX-Big: " + std::string(60000, 'x') +
           "\r\n\r\n",
       "200",
       "/current-version?fields", true, true},
      {"many header fields, 64 KiB", many_fields("/current-version?many", 64 * 1024), "200", "/current-version?many",
       true, true},
      {"many header fields, a byte over 64 KiB", many_fields("/many-over", 64 * 1024 + 1), "431", "/many-over", false,
       false},
      {"many header fields, 75 KiB", many_fields("/many-75", 75 * 1024), "431", "/many-75", false, false},
      {"trailer over the limit", chunked(big_trailer), "431", "/make-settings", true, true},
      {"bare LF ending the request line", "GET /bare-lf-line HTTP/1.1\n" + host + "\r\n", "400", "/bare-lf-line", false,
       false},
      {"bare LF ending a header field", "GET /bare-lf-field HTTP/1.1\r\nHost: 127.0.0.1\nX-A: b\r\n\r\n", "400",
       "/bare-lf-field", false, false},
      {"no request line", std::string("\x16\x03\x01 hello\r\n\r\n"), "400", "", false, false},
      {"two Host headers", "GET /two-hosts HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", "400", "/two-hosts",
       false, false},
      {"unknown transfer coding", framed("/xchunked", "HTTP/1.1", "xchunked"), "400", "/xchunked", false, false},
      {"chunked before another coding", framed("/chunked-gzip", "HTTP/1.1", "chunked, gzip"), "400", "/chunked-gzip",
       false, false},
      {"a coding before chunked", framed("/gzip-chunked", "HTTP/1.1", "gzip, chunked"), "400", "/gzip-chunked", false,
       false},
      {"chunked twice", framed("/chunked-twice", "HTTP/1.1", "chunked, chunked"), "400", "/chunked-twice", false, false},
      {"chunked in HTTP/1.0", framed("/chunked-1.0", "HTTP/1.0", "chunked"), "400", "/chunked-1.0", false, false},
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
      EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << "one answer, then the end: " << answer.substr(0, 600);
      EXPECT_EQ(has(answer, "access-control-allow-private-network: true\r\n"), c.cross_origin) << answer.substr(0, 300);
      EXPECT_TRUE(has(answer, "\r\nconnection: close\r\n")) << answer.substr(0, 300);
      if (!c.path.empty()) {
        auto log = s.log().substr(before);
        EXPECT_EQ(has(log, "url: " + c.path), c.logged) << log;
        EXPECT_FALSE(has(log, "url: /smuggled")) << log;
      }
      EXPECT_TRUE(exchange(port, next, tls).starts_with("HTTP/1.1 200 ")) << "a new connection is served";
    }
  }
  // The settings route never saw the broken form through.
  EXPECT_EQ(sh("curl -s " + s.http("/get-white-list")).out, R"({"whiteList":[]})");
}

TEST(Http1, BackToBackRequestsAndLargeAnswersPassWholeOverBothPorts) {
  Service s;
  s.start();
  // A 5 MiB file of varied bytes in the upload cache.
  const auto bytes = varied_bytes(5 * 1024 * 1024 + 13);
  const auto path = cached_file(s, bytes);
  ASSERT_FALSE(path.empty());

  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string version = "GET /current-version HTTP/1.1\r\n" + host + "\r\n";
  const std::string file = "GET /font-file?path=" + path + " HTTP/1.1\r\n" + host + "\r\n";
  const std::string last = "GET /current-version HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string v = R"({"fontdock":true,"version":"1.0.5"})";
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "over TLS" : "plain");
    Connection c(tls ? s.https_port : s.http_port, tls);
    // Three requests in one write, the first right behind the handshake.
    c.send(version + file + version);
    auto& got = c.receive_until(v, 2);
    EXPECT_EQ(got.find(ok), 0u);
    auto body = got.find("\r\n\r\n", got.find("content-length: " + std::to_string(bytes.size())));
    ASSERT_NE(body, std::string::npos) << got.substr(0, 600);
    EXPECT_EQ(got.compare(body + 4, bytes.size(), bytes), 0);
    EXPECT_TRUE(got.ends_with(v)) << got.substr(got.size() - std::min<std::size_t>(got.size(), 300));
    // New keys in between; then the connection ends at the client's asking.
    if (tls) c.update_keys();
    c.send(last);
    auto& all = c.receive_all();
    EXPECT_TRUE(all.ends_with("connection: close\r\n\r\n" + v)) << all.substr(all.size() - 300);
  }
}

TEST(Http1, IdleConnectionsAfterALargeAnswerHoldLittleMemory) {
  Service s;
  s.start();
  // An answer of the size of a large font list.
  const auto bytes = varied_bytes(740 * 1000);
  const auto path = cached_file(s, bytes);
  ASSERT_FALSE(path.empty());
  const std::string request = "GET /font-file?path=" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto answered = [&](Connection& c) {
    c.send(request);
    auto head_end = c.receive_until("\r\n\r\n").find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const auto& got = c.receive_at_least(head_end + 4 + bytes.size());
    return got.starts_with("HTTP/1.1 200 ") && got.compare(head_end + 4, std::string::npos, bytes) == 0;
  };
  constexpr int kConnections = 200;
  std::vector<std::unique_ptr<Connection>> idle;  // all open to the end, so no memory is handed on
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "over TLS" : "plain");
    const auto port = tls ? s.https_port : s.http_port;
    {
      Connection first(port, tls);  // what the first connection sets up once
      ASSERT_TRUE(answered(first));
    }
    const long before = rss_kib(s.pid());
    for (int i = 0; i < kConnections; ++i) {
      idle.push_back(std::make_unique<Connection>(port, tls));
      ASSERT_TRUE(answered(*idle.back())) << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long per_connection = (rss_kib(s.pid()) - before) / kConnections;
    EXPECT_LT(per_connection, 64) << "KiB per idle connection";
  }
}

}  // namespace
}  // namespace fontdock::e2e
