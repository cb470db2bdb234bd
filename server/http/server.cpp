// The one translation unit that instantiates Beast's HTTP and TLS templates.
#include "server/http/server.hpp"

#include "server/http/http2.hpp"
#include "server/http/tls_stream.hpp"
#include "server/utils/heap.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <poll.h>
#include <unistd.h>

namespace fontdock::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct TlsConfig {
  ssl::context ctx{ssl::context::tls_server};
};

namespace {

constexpr std::string_view kTarget = "vellox_service_core::server::http";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kIdleTimeout = 75s;       // between requests of a kept-alive connection
constexpr auto kIoTimeout = 60s;         // one read or write making no progress
constexpr auto kHandshakeTimeout = 30s;
constexpr auto kLingerTime = 1s;         // draining an unread body before closing
constexpr std::size_t kBodyReadRoom = 64 * 1024;
// The request line, and apart from it the header fields, may each take this
// much: the header limit of HTTP/2.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// The request body read through the parser, one caller-sized piece at a time.
template <class Stream>
class ParserBody final : public BodySource {
 public:
  ParserBody(Stream& stream, beast::flat_buffer& buffer,
             bhttp::request_parser<bhttp::buffer_body>& parser, bool expect_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {
    // Beast reads no more than the buffer's free room at a time: without
    // room a large body arrives in pieces of a few KiB, one wake-up each.
    buffer_.reserve(kBodyReadRoom);
    // Body bytes pass through the buffer one read at a time; only a line the
    // parser waits to see the end of (a chunk header, the trailer) piles up.
    // Beast sets no limit on the trailer.
    buffer_.max_size(std::max(buffer_.size(), kBodyReadRoom) + kMaxHeaderBytes);
  }

  ~ParserBody() override {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().non_blocking(false, ec);
  }

  awaitable<std::size_t> read_some(std::span<char> out) override {
    if (failed_) throw BodyError(error_);
    if (parser_.is_done() || out.empty()) co_return 0;
    co_await send_continue();
    std::size_t got = 0;
    for (;;) {
      bool drained = false;
      got = take_ready(out, got, drained);
      if (got == out.size() || parser_.is_done() || (got > 0 && drained)) co_return got;
      // Nothing there: wait for the client.
      auto& body = parser_.get().body();
      body.data = out.data() + got;
      body.size = out.size() - got;
      beast::get_lowest_layer(stream_).expires_after(kIoTimeout);
      auto [aec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, use_tuple);
      if (aec == bhttp::error::need_buffer) aec = {};
      if (aec) fail(aec);
      got = out.size() - body.size;
      if (got == out.size() || parser_.is_done() || (got > 0 && !sync_reads_)) co_return got;
    }
  }

  std::size_t read_ready(std::span<char> out) override {
    if (failed_) throw BodyError(error_);
    if (parser_.is_done() || out.empty() || expect_continue_) return 0;
    bool drained = false;
    return take_ready(out, 0, drained);
  }

  // The bytes that come stay in the connection's buffer until read.
  awaitable<bool> wait_ready() override {
    if (failed_) throw BodyError(error_);
    if (parser_.is_done()) co_return true;
    co_await send_continue();
    auto& body = parser_.get().body();
    body.data = nullptr;
    body.size = 0;
    beast::get_lowest_layer(stream_).expires_after(kIoTimeout);
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, use_tuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) fail(ec);
    co_return true;
  }

  // The client closed its side of the connection, or reset it.
  bool client_gone() const override {
    pollfd p{beast::get_lowest_layer(stream_).socket().native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }

  // The trailer, or a chunk header, went past the header limit.
  bool trailer_too_large() const { return trailer_too_large_; }

 private:
  awaitable<void> send_continue() {
    if (!expect_continue_) co_return;
    // The client waits for this before it sends the body.
    expect_continue_ = false;
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
    beast::get_lowest_layer(stream_).expires_after(kIoTimeout);
    auto [ec, n] = co_await bhttp::async_write(stream_, cont, use_tuple);
    if (ec) fail(ec);
  }

  // Takes what the buffer and the socket hold into `out`, past the `got`
  // bytes already there, without waiting; the bytes there now. `drained`:
  // the socket had nothing more. Each trip through the runtime would hand the
  // connection to another worker thread.
  std::size_t take_ready(std::span<char> out, std::size_t got, bool& drained) {
    auto& body = parser_.get().body();
    beast::error_code ec;
    if (!sync_reads_) {
      beast::get_lowest_layer(stream_).socket().non_blocking(true, ec);
      sync_reads_ = !ec;
      if (!sync_reads_) return got;
    }
    for (;;) {
      body.data = out.data() + got;
      body.size = out.size() - got;
      bhttp::read_some(stream_, buffer_, parser_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      got = out.size() - body.size;
      if (got == out.size() || parser_.is_done()) return got;
      if (!ec) continue;
      if (ec != asio::error::would_block && ec != asio::error::try_again) fail(ec);
      drained = true;
      return got;
    }
  }

  [[noreturn]] void fail(const beast::error_code& ec) {
    failed_ = true;
    trailer_too_large_ = ec == bhttp::error::buffer_overflow;
    error_ = ec == bhttp::error::partial_message ? "connection closed before message completed"
                                                 : ec.message();
    throw BodyError(error_);
  }

  Stream& stream_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  bool expect_continue_;
  bool sync_reads_ = false;  // the socket is in non-blocking mode for direct reads
  bool failed_ = false;
  bool trailer_too_large_ = false;
  std::string error_;
};

// The service writes its header names in lower case, framing headers included.
template <class Message>
void set_headers(const Headers& from, Message& to, std::uint64_t length, bool keep_alive) {
  for (const auto& [name, value] : from.fields()) to.insert(name, value);
  to.insert("content-length", std::to_string(length));
  if (to.version() >= 11 && !keep_alive) to.insert("connection", "close");
  if (to.version() < 11 && keep_alive) to.insert("connection", "keep-alive");
}

// Writes one answer; HEAD answers keep their length but carry no body.
template <class Stream>
awaitable<beast::error_code> write_response(Stream& stream, Response& res, bool head,
                                            unsigned version, bool keep_alive) {
  auto& lowest = beast::get_lowest_layer(stream);
  res.headers.remove("content-length");
  res.headers.remove("transfer-encoding");
  res.headers.remove("connection");

  std::uint64_t length = res.body_size();

  if (head) {
    bhttp::response<bhttp::empty_body> r{static_cast<bhttp::status>(res.status), version};
    set_headers(res.headers, r, length, keep_alive);
    lowest.expires_after(kIoTimeout);
    auto [ec, n] = co_await bhttp::async_write(stream, r, use_tuple);
    co_return ec;
  }
  if (auto* text = std::get_if<std::string>(&res.body)) {
    bhttp::response<bhttp::string_body> r{static_cast<bhttp::status>(res.status), version};
    set_headers(res.headers, r, length, keep_alive);
    r.body() = std::move(*text);
    lowest.expires_after(kIoTimeout);
    auto [ec, n] = co_await bhttp::async_write(stream, r, use_tuple);
    co_return ec;
  }
  if (std::holds_alternative<SharedBody>(res.body)) {
    // Sent straight from the shared bytes, which the answer keeps alive.
    std::string_view text = res.body_text();
    bhttp::response<bhttp::span_body<const char>> r{static_cast<bhttp::status>(res.status), version};
    set_headers(res.headers, r, length, keep_alive);
    r.body() = beast::span<const char>(text.data(), text.size());
    lowest.expires_after(kIoTimeout);
    auto [ec, n] = co_await bhttp::async_write(stream, r, use_tuple);
    co_return ec;
  }

  // A file: the header first, then the file in pieces.
  auto& file = std::get<FileBody>(res.body);
  bhttp::response<bhttp::buffer_body> r{static_cast<bhttp::status>(res.status), version};
  set_headers(res.headers, r, length, keep_alive);
  r.body().data = nullptr;
  r.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> sr{r};
  lowest.expires_after(kIoTimeout);
  if (auto [ec, n] = co_await bhttp::async_write_header(stream, sr, use_tuple); ec) co_return ec;
  std::vector<char> buf(64 * 1024);
  std::uint64_t left = length;
  while (left > 0) {
    ssize_t n = ::read(file.fd(), buf.data(), std::min<std::uint64_t>(buf.size(), left));
    if (n <= 0) co_return beast::error_code(n == 0 ? EIO : errno, boost::system::generic_category());
    left -= static_cast<std::uint64_t>(n);
    r.body().data = buf.data();
    r.body().size = static_cast<std::size_t>(n);
    r.body().more = left > 0;
    lowest.expires_after(kIoTimeout);
    auto [ec, w] = co_await bhttp::async_write(stream, sr, use_tuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return ec;
  }
  if (!sr.is_done()) {
    r.body().data = nullptr;
    r.body().size = 0;
    r.body().more = false;
    auto [ec, w] = co_await bhttp::async_write(stream, sr, use_tuple);
    co_return ec;
  }
  co_return beast::error_code{};
}

// Stops sending and reads away what the client still sends for a moment, so
// that closing does not reset the connection before it has read the answer.
awaitable<void> linger_close(beast::tcp_stream& lowest) {
  beast::error_code ec;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  lowest.expires_after(kLingerTime);
  std::array<char, 16 * 1024> sink;
  for (;;) {
    auto [rec, n] = co_await lowest.async_read_some(asio::buffer(sink), use_tuple);
    if (rec) break;
  }
  lowest.close();
}

// The answer to a request the parser refused; 0 when the connection just ended.
unsigned refusal_status(const beast::error_code& ec, bool line_read) {
  if (ec == bhttp::error::header_limit) return line_read ? 431 : 414;
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_line_ending).category()) return 0;
  auto e = static_cast<bhttp::error>(ec.value());
  return e >= bhttp::error::bad_line_ending && e <= bhttp::error::multiple_content_length ? 400 : 0;
}

Request request_of(const bhttp::request_header<>& head, std::string_view scheme) {
  Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.scheme = std::string(scheme);
  for (const auto& f : head) req.headers.add(f.name_string(), f.value());
  if (auto host = req.headers.get("host")) req.authority = std::string(*host);
  return req;
}

// Answers a request that never reaches the router, then closes: what the
// client still sends is read away so that it gets to read the answer.
template <class Stream>
awaitable<void> refuse(Stream& stream, unsigned status) {
  Response res = Response::empty(status);
  auto ec = co_await write_response(stream, res, false, 11, false);
  if (!ec) co_await linger_close(beast::get_lowest_layer(stream));
}

// Reads a request's header. The parser's limit bounds what one parse step
// looks at, and the fields it has parsed leave the buffer: fields that arrive
// in pieces would pass any limit. So the limit is lowered by the field bytes
// taken so far, and the fields together get kMaxHeaderBytes.
template <class Stream>
awaitable<beast::error_code> read_header(Stream& stream, beast::flat_buffer& buffer,
                                         bhttp::request_parser<bhttp::buffer_body>& parser) {
  std::size_t taken = 0;
  for (;;) {
    if (buffer.size() > 0) {
      const auto& head = parser.get();
      // The request line is taken whole, as "method SP target SP HTTP/x.y CRLF".
      std::size_t line = head.target().empty() ? 0 : head.method_string().size() + head.target().size() + 12;
      std::size_t fields = taken - std::min(taken, line);
      parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes - std::min(fields, kMaxHeaderBytes)));
      beast::error_code ec;
      std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      taken += used;
      if (ec != bhttp::error::need_more) co_return ec;
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 64 * 1024)), use_tuple);
    buffer.commit(n);
    if (ec == asio::error::eof) co_return parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
    if (ec) co_return ec;
  }
}

// Transfer-Encoding frames a body only as "chunked" alone, in HTTP/1.1: with
// any other coding the body's end is unknown, and what follows it must not be
// read as the next request.
bool unknown_framing(const bhttp::request_header<>& head) {
  auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return false;
  if (head.version() < 11) return true;
  std::vector<std::string_view> codings;
  for (auto it = first; it != last; ++it) {
    std::string_view value = it->value();
    for (std::size_t start = 0; start <= value.size();) {
      auto comma = std::min(value.find(',', start), value.size());
      auto coding = value.substr(start, comma - start);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      codings.push_back(coding);
      start = comma + 1;
    }
  }
  return codings.size() != 1 || !beast::iequals(codings.front(), "chunked");
}

template <class Stream>
awaitable<bool> serve_requests(Stream& stream, const Router& router, std::string_view scheme,
                               beast::flat_buffer& buffer) {
  auto& lowest = beast::get_lowest_layer(stream);
  const std::uint64_t connection = new_connection_number();
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.body_limit(boost::none);  // the router bounds bodies itself
    buffer.max_size(std::numeric_limits<std::size_t>::max());
    lowest.expires_after(kIdleTimeout);
    auto ec = co_await read_header(stream, buffer, parser);
    auto& head = parser.get();
    // Requests refused here never reach the router, and are not logged.
    if (ec) {
      unsigned status = refusal_status(ec, !head.target().empty());
      if (status != 0) co_await refuse(stream, status);
      co_return false;
    }
    // Which of two Hosts the request is for, or where its body ends, cannot be told.
    if (head.count(bhttp::field::host) > 1 || unknown_framing(head)) {
      co_await refuse(stream, 400);
      co_return false;
    }

    Request req = request_of(head, scheme);
    req.connection = connection;
    bool expect_continue = false;
    if (auto e = req.headers.get("expect")) expect_continue = iequals(*e, "100-continue");

    ParserBody<Stream>* body = nullptr;
    if (!parser.is_done()) {
      auto b = std::make_unique<ParserBody<Stream>>(stream, buffer, parser, expect_continue);
      body = b.get();
      req.body = std::move(b);
    }

    Response res;
    try {
      res = co_await router.handle(req);
    } catch (const std::exception&) {
      res = Response::empty(500);
    }
    if (body && body->trailer_too_large()) {
      // The answer has passed the layers: it keeps their headers.
      res.status = 431;
      res.body = std::string();
      res.headers.remove("content-type");
    }

    bool body_done = parser.is_done();
    bool keep_alive = head.keep_alive() && body_done;
    bool is_head = head.method() == bhttp::verb::head;
    auto wec = co_await write_response(stream, res, is_head, head.version(), keep_alive);
    if (wec) co_return false;
    if (!keep_alive) {
      if (!body_done) {
        co_await linger_close(lowest);
        co_return false;
      }
      co_return true;
    }
  }
}

// Reads until the bytes received either start the HTTP/2 preface in full or
// stop matching it; false when the connection ended first.
awaitable<bool> read_preface(beast::tcp_stream& stream, beast::flat_buffer& buffer, bool& http2) {
  http2 = false;
  for (;;) {
    std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (got.size() >= kHttp2Preface.size()) {
      http2 = got.starts_with(kHttp2Preface);
      co_return true;
    }
    if (!kHttp2Preface.starts_with(got)) co_return true;
    stream.expires_after(kIdleTimeout);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), use_tuple);
    if (ec) co_return false;
    buffer.commit(n);
  }
}

awaitable<void> plain_connection(tcp::socket socket, std::shared_ptr<const Router> router) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool http2 = false;
  if (!co_await read_preface(stream, buffer, http2)) co_return;
  if (http2) {
    // HTTP/2 with prior knowledge: the session takes what was read so far.
    std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
    stream.expires_never();
    co_await serve_http2(stream, std::move(router), "http", std::move(received));
    co_return;
  }
  if (co_await serve_requests(stream, *router, "http", buffer)) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
}

bool negotiated_h2(beast::ssl_stream<beast::tcp_stream>& stream) {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
  return len == 2 && std::memcmp(proto, "h2", 2) == 0;
}

awaitable<void> tls_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                               std::shared_ptr<TlsConfig> tls) {
  auto stream =
      std::make_unique<beast::ssl_stream<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), tls->ctx);
  beast::get_lowest_layer(*stream).expires_after(kHandshakeTimeout);
  auto [ec] = co_await stream->async_handshake(ssl::stream_base::server, use_tuple);
  if (ec) co_return;  // a failed handshake ends only this connection
  if (negotiated_h2(*stream)) {
    beast::get_lowest_layer(*stream).expires_never();
    co_await serve_http2(*stream, std::move(router), "https", std::string());
    co_return;
  }
  auto session = TlsSession::adopt(stream->native_handle());
  if (!session) co_return;
  // The handshake's stream and its record buffers go; the session keeps the
  // TLS state and the connection.
  beast::tcp_stream lowest(std::move(beast::get_lowest_layer(*stream)));
  stream.reset();
  TlsStream11 tls11(lowest, *session);
  beast::flat_buffer buffer;
  if (co_await serve_requests(tls11, *router, "https", buffer)) {
    lowest.expires_after(5s);
    auto [sec] = co_await tls11.async_shutdown(use_tuple);
    // Waits a moment for the client's close_notify.
    if (!sec) co_await linger_close(lowest);
  }
}

tcp::acceptor open_listener(const asio::any_io_executor& ex, std::uint16_t port) {
  tcp::acceptor acceptor(ex);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  beast::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw ListenError(ec.message());
  return acceptor;
}

template <class Spawn>
awaitable<void> accept_loop(tcp::acceptor& acceptor, Spawn spawn) {
  auto ex = co_await asio::this_coro::executor;
  beast::error_code lec;
  const auto local = acceptor.local_endpoint(lec);
  const std::string where = local.address().to_string() + ":" + std::to_string(local.port());
  std::optional<std::chrono::steady_clock::time_point> stopped;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) continue;
    if (ec) {
      // Out of descriptors and the like: wait a moment and accept again.
      if (!stopped) {
        stopped = std::chrono::steady_clock::now();
        log_warn(kTarget, "[accept] Stopped accepting connections on {}: {}; trying again every second", where,
                 utils::io_error_text(ec));
      }
      asio::steady_timer pause(ex, 1s);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    if (stopped) {
      auto paused = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *stopped);
      log_info(kTarget, "[accept] Accepting connections on {} again after {} s", where, paused.count());
      stopped.reset();
    }
    // Answers go out as several writes (header, body pieces, TLS records):
    // with Nagle the last small one waits for the client's delayed ACK.
    beast::error_code nec;
    socket.set_option(tcp::no_delay(true), nec);
    spawn(std::move(socket));
  }
}

// A connection ended: what its requests left with the allocator goes back soon.
void connection_ended(std::exception_ptr) { utils::trim_heap_soon(); }

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  // Offered protocols, in order of preference (wire format).
  static const unsigned char ours[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, ours, sizeof ours, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The names of the PEM blocks of a text ("CERTIFICATE", "PRIVATE KEY", ...);
// malformed PEM throws with OpenSSL's text.
std::vector<std::string> pem_block_names(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                &BIO_free);
  std::vector<std::string> names;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 0) {
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      throw std::runtime_error(openssl_error_text());
    }
    names.emplace_back(name);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return names;
}

// The blocks of `pem`, or a TlsError that names `part`.
std::vector<std::string> pem_blocks_of(TlsError::Part part, const std::string& pem) {
  try {
    return pem_block_names(pem);
  } catch (const std::runtime_error& e) {
    throw TlsError(part, e.what());
  }
}

std::vector<std::string> certificate_host_names(SSL_CTX* ctx) {
  std::vector<std::string> names;
  X509* cert = SSL_CTX_get0_certificate(ctx);
  if (!cert) return names;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
      if (gn->type == GEN_DNS) {
        const auto* s = gn->d.dNSName;
        names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<std::size_t>(ASN1_STRING_length(s)));
      }
    }
    GENERAL_NAMES_free(sans);
  }
  char cn[256];
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0)
    names.emplace_back(cn);
  return names;
}

}  // namespace

TlsCredentials load_tls_credentials(const std::string& chain_pem, const std::string& key_pem) {
  using Part = TlsError::Part;
  auto keys = pem_blocks_of(Part::key, key_pem);
  auto is_key = [](std::string_view n) {
    return n == "RSA PRIVATE KEY" || n == "PRIVATE KEY" || n == "EC PRIVATE KEY";
  };
  if (std::count_if(keys.begin(), keys.end(), is_key) != 1)
    throw TlsError(Part::key, "private key format not supported");
  // OpenSSL would say only "PEM lib" of a file that holds no certificate.
  auto blocks = pem_blocks_of(Part::certificate, chain_pem);
  auto is_certificate = [](std::string_view n) {
    return n == "CERTIFICATE" || n == "TRUSTED CERTIFICATE" || n == "X509 CERTIFICATE";
  };
  if (std::none_of(blocks.begin(), blocks.end(), is_certificate))
    throw TlsError(Part::certificate, "no PEM certificate in it (a \"-----BEGIN CERTIFICATE-----\" block)");
  auto config = std::make_shared<TlsConfig>();
  auto& ctx = config->ctx;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_3_VERSION);
  // TLS 1.2 only with forward secrecy and AEAD: no RSA key exchange, no CBC
  // (which HTTP/2 refuses as well). TLS 1.3's suites are all of that kind.
  if (SSL_CTX_set_cipher_list(ctx.native_handle(), "ECDHE+AESGCM:ECDHE+CHACHA20") != 1)
    throw std::runtime_error(openssl_error_text());
  beast::error_code ec;
  ctx.use_certificate_chain(asio::buffer(chain_pem), ec);
  if (ec) throw TlsError(Part::certificate, ec.message());
  ctx.use_private_key(asio::buffer(key_pem), ssl::context::pem, ec);
  // A key of another certificate is refused here already.
  if (ec && ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH)
    throw TlsError(Part::pair, ec.message());
  if (ec) throw TlsError(Part::key, ec.message());
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) throw TlsError(Part::pair, openssl_error_text());
  SSL_CTX_set_alpn_select_cb(ctx.native_handle(), select_alpn, nullptr);
  return TlsCredentials{config, certificate_host_names(ctx.native_handle())};
}

awaitable<void> serve_plain(std::shared_ptr<const Router> router, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = open_listener(ex, port);
  co_await accept_loop(acceptor, [&](tcp::socket s) {
    auto sex = s.get_executor();
    asio::co_spawn(sex, plain_connection(std::move(s), router), connection_ended);
  });
}

awaitable<void> serve_tls(std::shared_ptr<const Router> router, std::uint16_t port,
                          std::shared_ptr<TlsConfig> tls) {
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = open_listener(ex, port);
  co_await accept_loop(acceptor, [&](tcp::socket s) {
    auto sex = s.get_executor();
    asio::co_spawn(sex, tls_connection(std::move(s), router, tls), connection_ended);
  });
}

}  // namespace fontdock::http
