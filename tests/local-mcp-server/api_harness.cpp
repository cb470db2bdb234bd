/*
 * Test support that runs a listener in a background thread, plays the page behind it and sends it
 * requests over blocking sockets. ServerThread builds the listener, starts the io thread and holds
 * its constructor back until the port is known, so a test can connect at once. A request then
 * travels through the handler into the two functions ScriptedPage::link hands out, which note the
 * record and call back with the scripted answer. The clients open a new connection for each call
 * and turn the response into an HttpReply. The remaining helpers make certificates, run the SDK
 * client and neutralise timestamps.
 */
#include "api_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

namespace mcpbridge::test {

namespace {
HttpReply replyOf(const Response& res) {
  HttpReply r;
  r.status = res.result_int();
  r.body = res.body();
  for (auto& f : res) {
    std::string n(f.name_string());
    // Names are lowered so that a test can look up "content-type" however the server spelled it.
    // The cast to unsigned char is needed because tolower is undefined for negative values.
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[n] = std::string(f.value());
  }
  return r;
}
}  // namespace

HttpReply httpRequest(unsigned short port, const std::string& method, const std::string& target,
                      const std::string& body, const std::map<std::string, std::string>& headers) {
  asio::io_context io;
  beast::tcp_stream s(io);
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  Request req{http::string_to_verb(method), target, 11};
  bool hasHost = false;
  for (auto& [k, v] : headers) {
    req.set(k, v);
    if (beast::iequals(k, "host")) hasHost = true;
  }
  // Filled in only when the caller gave no Host in any letter case, so the host tests can send
  // their own value.
  if (!hasHost) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // An unknown verb has no text of its own, so the caller's spelling is put on the request line.
  if (req.method() == http::verb::unknown) req.method_string(method);
  req.body() = body;
  // Derives Content-Length from the body, so it has to come after the body is set.
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // Raised to 1 GiB because Beast's default limit for a response body would make larger answers
  // fail.
  p.body_limit(1ull << 30);
  // A HEAD answer announces a length but carries no bytes. Without this the read would wait for a
  // body that never comes.
  if (req.method() == http::verb::head) p.skip(true);
  http::read(s, buf, p);
  boost::system::error_code ec;
  // The error is dropped because the server may have closed its end already, and the reply is
  // complete by now.
  s.socket().shutdown(asio::socket_base::shutdown_both, ec);
  return replyOf(p.get());
}

HttpReply rawRequest(unsigned short port, const std::string& text, bool tls) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  TlsStream s(io, ctx);
  beast::get_lowest_layer(s).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Generic so that the same exchange runs on the bare TCP stream and on the TLS stream around it.
  auto exchange = [&](auto& stream) {
    asio::write(stream, asio::buffer(text));
    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    http::read(stream, buf, p);
    HttpReply r = replyOf(p.get());
    // An answer that ends its connection: the server's end follows it.
    if (!p.get().keep_alive()) {
      char more[64];
      boost::system::error_code ec;
      stream.read_some(asio::buffer(more), ec);
      // A plain connection ends with eof. A TLS peer that closes without its closing alert shows
      // up as stream_truncated, which counts as closed too.
      r.closed = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
    }
    return r;
  };
  // The TLS stream is built in either case. Without TLS the bytes go straight to its lowest layer
  // and no handshake takes place.
  if (!tls) return exchange(beast::get_lowest_layer(s));
  s.handshake(asio::ssl::stream_base::client);
  return exchange(s);
}

HttpReply httpsRequest(unsigned short port, const std::string& method, const std::string& target,
                       const std::string& body) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  TlsStream s(io, ctx);
  beast::get_lowest_layer(s).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  s.handshake(asio::ssl::stream_base::client);
  Request req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "localhost:" + std::to_string(port));
  req.body() = body;
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  Response res;
  http::read(s, buf, res);
  return replyOf(res);
}

std::pair<std::string, std::string> makeSelfSignedCert(const std::string& dir) {
  std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " + key +
                    " -out " + cert + " >/dev/null 2>&1";
  // dir must exist beforehand, since openssl does not create it. A failure is reported but does
  // not stop the test, and the paths are returned regardless.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return {cert, key};
}

// Both functions capture this, so the ScriptedPage must outlive every server that holds the link.
PageLink ScriptedPage::link(std::chrono::milliseconds timeout) {
  PageLink l;
  l.latestOnline = [this]() -> std::optional<PageLink::Page> {
    if (!online) return std::nullopt;
    return PageLink::Page{"1-127.0.0.1:1-" + docId, docId};
  };
  l.forward = [this](const std::string& docid, std::string text, PageLink::AnswerCallback cb) {
    if (!online || docid != docId) {
      cb(R"({"success": false, "message": "no online vx canvas."})");
      return;
    }
    {
      // The lock covers only the append and is released before answer runs, so an answer function
      // may itself call records(). Noting the record first also means it is there by the time the
      // caller has its reply.
      std::lock_guard<std::mutex> g(mu_);
      records_.push_back(text);
    }
    // With nullopt the callback is dropped uncalled, which leaves the request to run into the
    // link's timeout.
    if (auto a = answer(text)) cb(*a);
  };
  l.timeout = timeout;
  return l;
}

std::vector<std::string> ScriptedPage::records() const {
  std::lock_guard<std::mutex> g(mu_);
  return records_;
}

void ScriptedPage::clear() {
  std::lock_guard<std::mutex> g(mu_);
  records_.clear();
}

ServerThread::ServerThread(MakeHandler make, std::string tlsCert, std::string tlsKey) {
  listener_ = std::make_unique<HttpListener>(io_.get_executor(), make(io_.get_executor()), std::move(tlsCert),
                                             std::move(tlsKey));
  std::promise<void> bound;
  asio::co_spawn(
      io_,
      [this, &bound]() -> asio::awaitable<void> {
        auto l = listener_.get();
        asio::co_spawn(co_await asio::this_coro::executor, l->serve("127.0.0.1:0"), asio::detached);
        while (l->localAddress().empty()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        port_ = static_cast<unsigned short>(std::stoi(l->localAddress().substr(l->localAddress().rfind(':') + 1)));
        bound.set_value();
        co_return;
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
  // Waiting here means port_ is written before any caller can read it, and keeps the promise alive
  // for the coroutine that refers to it.
  bound.get_future().wait();
}

ServerThread::~ServerThread() {
  asio::post(io_, [this] { listener_->shutdown(std::chrono::milliseconds(200)); });
  io_.stop();
  thread_.join();
}

std::string runSdkClient(unsigned short port) {
  std::string dir = std::string(TEST_SOURCE_DIR) + "/mcp-client";
  EXPECT_TRUE(std::filesystem::exists(dir + "/node_modules/@modelcontextprotocol/sdk"))
      << "run scripts/install-deps to install the MCP SDK";
  std::string cmd = "node " + dir + "/client.mjs http://127.0.0.1:" + std::to_string(port) + "/mcp";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string zeroTimestamp(const std::string& body) {
  // Also inside a JSON text that carries JSON (an MCP tool result).
  static const std::regex re(R"((\\?"timestamp\\?":)(\d+))");
  std::smatch m;
  if (std::regex_search(body, m, re)) {
    auto ms = std::stoll(m[2].str());
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LT(std::llabs(now - ms), 60000) << body;
  }
  // "$01" is the two-digit form of group 1 and the last 0 is the new value; "$10" would be taken
  // as group 10. All matches are replaced, though only the first was compared with the clock.
  return std::regex_replace(body, re, "$010");
}

}  // namespace mcpbridge::test
