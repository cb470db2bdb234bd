/*
 * Accepts TCP connections, plain or TLS, and serves HTTP requests on them until shutdown. serve
 * binds, listens and accepts; each socket gets its own startSession coroutine, which lists a Conn
 * in conns_ and runs session for the stream type. session passes requests to the Handler and
 * writes the answers, or gives the stream away for an upgrade. shutdown works through conns_: idle
 * connections close at once, busy ones may finish until the deadline. The sessions use the
 * listener, so it must outlive them.
 */
#include "service/http_listener.hpp"

#include <charconv>
#include <vector>

#include <boost/asio/as_tuple.hpp>

#include "global/config.hpp"

namespace mcpbridge {

namespace {

// IPv6 hosts get brackets so the port's colon can be told apart; splitHostPort takes them off
// again.
std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

template <class Stream>
constexpr bool isTlsStream = std::is_same_v<Stream, TlsStream>;

// After an answer to a request whose body was left unread: closing at once would make the
// kernel reset the connection, and a reset can destroy the answer before the client has
// read it. So stop sending, and read and drop what comes for a moment.
template <class Stream>
asio::awaitable<void> lingerClose(Stream& stream) {
  auto& tcp = beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  tcp.socket().shutdown(asio::socket_base::shutdown_send, ec);
  // One deadline for the whole drain, not renewed by a read, so a client that keeps sending is cut
  // off after a second.
  tcp.expires_after(std::chrono::seconds(1));
  std::vector<char> sink(16 * 1024);
  while (!ec) co_await tcp.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

// Splits at the last colon, so an IPv6 host may hold colons of its own. ":8080" gives an empty
// host and port 8080. A port that is empty, signed, partly numeric or above 65535 is refused, and
// host may have been changed even then.
bool splitHostPort(const std::string& addr, std::string& host, unsigned short& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  std::string_view digits = std::string_view(addr).substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned p = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), p);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || p > 65535) return false;
  port = static_cast<unsigned short>(p);
  return true;
}

// False for a host name as well as for malformed text; serve calls splitHostPort again to tell
// them apart. An empty host means all IPv4 interfaces.
bool parseEndpoint(const std::string& addr, asio::ip::tcp::endpoint& ep) {
  std::string host;
  unsigned short port = 0;
  if (!splitHostPort(addr, host, port)) return false;
  boost::system::error_code ec;
  asio::ip::address a = host.empty() ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::make_address(host, ec);
  if (ec) return false;
  ep = asio::ip::tcp::endpoint(a, port);
  return true;
}

// What shutdown needs to know of a connection: busy is set from a received header until the answer
// is done, closing stops the session from reading another request, and close is empty before the
// session starts and after forget.
struct HttpListener::Conn {
  std::function<void()> close;
  bool busy = false;
  bool closing = false;
};

HttpListener::HttpListener(asio::any_io_executor ex, Handler h, std::string tlsCert, std::string tlsKey)
    : ex_(std::move(ex)), h_(std::move(h)), tlsCert_(std::move(tlsCert)), tlsKey_(std::move(tlsKey)) {}

HttpListener::~HttpListener() {
  if (deadline_) deadline_->cancel();
}

// Gives the port really bound, which matters when port 0 was asked for; empty before serve has
// bound and after shutdown.
std::string HttpListener::localAddress() const {
  boost::system::error_code ec;
  if (!acceptor_ || !acceptor_->is_open()) return {};
  auto ep = acceptor_->local_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

asio::awaitable<ServeResult> HttpListener::serve(std::string addr) {
  if (shutdown_) co_return ServeResult{};
  asio::ip::tcp::endpoint ep;
  if (!parseEndpoint(addr, ep)) {
    std::string host;
    unsigned short port = 0;
    if (!splitHostPort(addr, host, port))
      co_return ServeResult{asio::error::invalid_argument, "listen tcp " + addr + ": invalid address"};
    // A host name: one listener on one of its addresses, as for an IP address.
    asio::ip::tcp::resolver resolver(ex_);
    auto [rec, found] = co_await resolver.async_resolve(host, std::to_string(port),
                                                        asio::ip::resolver_base::numeric_service,
                                                        asio::as_tuple(asio::use_awaitable));
    // A shutdown during the lookup had no acceptor to close, so it is noticed here before anything
    // is bound.
    if (shutdown_) co_return ServeResult{};
    if (!rec && found.empty()) rec = asio::error::host_not_found;
    if (rec) co_return ServeResult{rec, "listen tcp " + addr + ": lookup " + host + ": " + rec.message()};
    ep = found.begin()->endpoint();
    for (auto& e : found)
      if (e.endpoint().address().is_v4()) {
        ep = e.endpoint();
        break;
      }
  }
  auto acc = std::make_unique<asio::ip::tcp::acceptor>(ex_);
  boost::system::error_code ec;
  std::string step = "socket";
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) {
    step = "bind";
    acc->bind(ep, ec);
  }
  if (!ec) {
    step = "listen";
    acc->listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) co_return ServeResult{ec, "listen tcp " + addr + ": " + step + ": " + ec.message()};
  if (isTls()) {
    // Certificates are read after binding, so a taken port is told apart from a bad file.
    try {
      auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
      ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
      ctx->use_certificate_chain_file(tlsCert_);
      ctx->use_private_key_file(tlsKey_, asio::ssl::context::pem);
      tls_ = std::move(ctx);
    } catch (const boost::system::system_error& e) {
      co_return ServeResult{e.code(), "tls " + tlsCert_ + ", " + tlsKey_ + ": " + e.what()};
    }
  }
  // Published only when it is listening and, for TLS, the certificates are loaded; on an earlier
  // return acc closes the port by itself.
  acceptor_ = std::move(acc);
  auto* acceptor = acceptor_.get();
  std::chrono::milliseconds backoff{5};
  for (;;) {
    asio::ip::tcp::socket sock(ex_);
    co_await acceptor->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    // shutdown closes the acceptor, which ends the accept with an error; testing shutdown_ first
    // makes that a normal end, not a failure.
    if (shutdown_) co_return ServeResult{};
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        co_return ServeResult{ec, "accept: " + ec.message()};
      }
      // Temporary failures (out of descriptors): wait and go on, as a busy server should.
      asio::steady_timer t(ex_, backoff);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // The waits grow 5, 10, 20 and so on up to 1000 ms; a successful accept sets them back to 5.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    asio::co_spawn(ex_, startSession(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> HttpListener::startSession(asio::ip::tcp::socket sock) {
  boost::system::error_code ec;
  // Answers are written whole; waiting to coalesce them only adds latency.
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  auto rep = sock.remote_endpoint(ec);
  PeerInfo peer{ec ? std::string() : endpointText(rep)};
  auto conn = std::make_shared<Conn>();
  conns_.push_back(conn);
  if (tls_) {
    co_await session(TlsStream(std::move(sock), *tls_), conn, std::move(peer));
  } else {
    co_await session(PlainStream(std::move(sock)), conn, std::move(peer));
  }
}

// Must run before the stream is moved or destroyed, because close holds a reference to its socket.
// When the last connection goes during a shutdown, the deadline timer has nothing left to close
// and is cancelled.
void HttpListener::forget(const std::shared_ptr<Conn>& c) {
  c->close = nullptr;
  conns_.remove(c);
  if (shutdown_ && conns_.empty() && deadline_) deadline_->cancel();
}

template <class Stream>
asio::awaitable<void> HttpListener::session(Stream stream, std::shared_ptr<Conn> conn, PeerInfo peer) {
  auto& sock = beast::get_lowest_layer(stream).socket();
  conn->close = [&sock] {
    boost::system::error_code ignored;
    sock.shutdown(asio::socket_base::shutdown_both, ignored);
    sock.close(ignored);
  };
  boost::system::error_code ec;
  bool upgraded = false;
  try {
    if constexpr (isTlsStream<Stream>) {
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) throw boost::system::system_error(ec);
    }
    // Kept across requests: bytes read beyond one request are the start of the next.
    beast::flat_buffer buf;
    while (!conn->closing) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(1 << 20);
      // The limit is set once the header is in: a Content-Length over it would otherwise
      // fail the header itself and leave nothing to answer.
      parser.body_limit(boost::none);
      // Waiting for a header counts as idle, so shutdown may close the socket here; once busy is
      // set, the request may finish until the deadline.
      conn->busy = false;
      co_await http::async_read_header(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      conn->busy = true;
      // Which of two Hosts a request is for cannot be told, so neither is checked: refused
      // before its body is read.
      bool twoHosts = !ec && parser.get().count(http::field::host) > 1;
      bool tooLarge = false;
      if (!ec && !twoHosts) {
        // A declared length is judged before the body is read. A chunked body declares none, so
        // the parser's limit stops it during the read, and it ends in the same refusal below.
        auto length = parser.content_length();
        tooLarge = length && *length > kMaxBodyBytes;
        if (!tooLarge) parser.body_limit(kMaxBodyBytes);
      }
      const bool readBody = !ec && !tooLarge && !twoHosts;
      if (readBody && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        // curl and others hold bodies over 1 KiB back until told to send them.
        http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
        co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (readBody && !ec && !parser.is_done())
        co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      std::optional<Response> resp;
      bool keep = false;
      // Where this is set, keep stays false: the rest of the body may still be coming and would be
      // read as the next request.
      bool unread = false;
      Request req;
      if (twoHosts) {
        req = Request(parser.get().base());
        MLOG("refuse http msg. client:{}, loc:{}, reason:{}", peer.remote, req.target(), "more than one Host header");
        resp.emplace(http::status::bad_request, req.version());
        resp->set(http::field::content_type, "text/plain; charset=utf-8");
        resp->body() = "more than one Host header\n";
        unread = true;
      } else if (tooLarge || (ec == http::error::body_limit && parser.is_header_done())) {
        req = Request(parser.get().base());
        resp = h_.unreadable(req, peer);
        unread = true;
      } else if (ec) {
        // There is no request to answer, for example because the peer closed, shutdown closed the
        // socket or the text was not valid HTTP.
        break;
      } else {
        req = parser.release();
        resp = co_await h_.handle(req, peer);
        if (!resp) {
          // Comes before the stream is moved away, since close refers to its socket. From here on
          // shutdown no longer knows this connection.
          forget(conn);
          // Set before the upgrade runs, so an exception from it does not lead to a second close
          // and forget below.
          upgraded = true;
          // Bytes the client sent right after its upgrade request are already in buf and would be
          // lost to the stream's new owner.
          std::string early = beast::buffers_to_string(buf.data());
          if constexpr (isTlsStream<Stream>) {
            if (h_.upgradeTls)
              co_await h_.upgradeTls(std::move(stream), std::move(req), std::move(peer), std::move(early));
          } else {
            if (h_.upgradePlain)
              co_await h_.upgradePlain(std::move(stream), std::move(req), std::move(peer), std::move(early));
          }
          co_return;
        }
        keep = req.keep_alive() && !shutdown_;
      }
      resp->version(req.version() ? req.version() : 11);
      resp->keep_alive(keep);
      if (req.method() == http::verb::head) {
        // A HEAD answer states the length of the body it leaves out: 120 bytes give Content-Length
        // 120 and nothing after the header.
        auto n = resp->body().size();
        resp->body().clear();
        resp->content_length(n);
      } else {
        resp->prepare_payload();
      }
      co_await http::async_write(stream, *resp, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && unread) co_await lingerClose(stream);
      if (ec || !keep) break;
    }
  } catch (const std::exception&) {
    // A failed handshake or a broken handler ends this connection only.
  }
  if (!upgraded) {
    if (conn->close) conn->close();
    forget(conn);
  }
}

// Only the first call counts; a later one changes nothing, not even the deadline.
void HttpListener::shutdown(std::chrono::milliseconds deadline) {
  if (shutdown_) return;
  shutdown_ = true;
  boost::system::error_code ignored;
  if (acceptor_) acceptor_->close(ignored);
  auto conns = conns_;
  for (auto& c : conns) {
    c->closing = true;
    if (!c->busy && c->close) c->close();
  }
  if (conns_.empty()) return;
  deadline_ = std::make_unique<asio::steady_timer>(ex_, deadline);
  // Closing a socket makes the session's pending read or write fail, and the session then calls
  // forget itself.
  deadline_->async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    auto left = conns_;
    for (auto& c : left)
      if (c->close) c->close();
  });
}

// Looks every 5 ms whether conns_ is empty. It can return at the deadline with sessions still
// listed, and it does not wait for upgraded connections, which session has already forgotten.
asio::awaitable<void> HttpListener::gracefulShutdown(std::chrono::milliseconds deadline) {
  shutdown(deadline);
  auto until = std::chrono::steady_clock::now() + deadline;
  asio::steady_timer t(ex_);
  while (!conns_.empty() && std::chrono::steady_clock::now() < until) {
    t.expires_after(std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace mcpbridge
