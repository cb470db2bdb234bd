// HTTP/2 sessions: nghttp2 does the framing, Asio coroutines move the bytes.
// Everything of one connection runs on the connection's strand, so the
// nghttp2 session is only ever touched from one thread at a time.
#include "server/http/http2.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <type_traits>
#include <unistd.h>

namespace fontdock::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kIdleTimeout = 75s;  // no stream open and nothing received
constexpr auto kIoTimeout = 60s;    // one write, or one wait for body bytes, making no progress
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kReadBurst = 1024 * 1024;
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::uint32_t kMaxStreams = 100;
// Per-stream receive window: bounds what one unread request body may hold in
// memory; the connection window is handed back as soon as data arrives.
constexpr std::int32_t kStreamWindow = 256 * 1024;
// The window of a stream whose handler reads its body: room for the client to
// keep sending while the handler is busy with what it read.
constexpr std::int32_t kReadingStreamWindow = 2 * 1024 * 1024;
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

class Connection;

// The executor a connection's strand runs on; the executor itself when it is no strand.
asio::any_io_executor inner_executor(const asio::any_io_executor& ex) {
  if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
  if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) return strand->get_inner_executor();
  return ex;
}

struct H2Stream {
  explicit H2Stream(std::int32_t id, const asio::any_io_executor& ex) : id(id), body_wake(ex) {}

  std::int32_t id;
  Request req;
  std::string method, scheme, authority, path;
  std::size_t header_bytes = 0;

  // Request body: received and not yet read by the handler.
  std::string body;
  std::size_t body_off = 0;
  bool body_ended = false;
  bool reader_waiting = false;
  bool window_opened = false;  // the window is kReadingStreamWindow
  asio::steady_timer body_wake;

  bool answered = false;  // the handler has returned; later body bytes are dropped
  bool closed = false;    // nghttp2 closed the stream (done, or reset by either side)

  // Answer body being sent.
  Response res;
  std::size_t sent = 0;
  std::uint64_t file_left = 0;
};

// The request body as the handler reads it; handing bytes over reopens the
// stream's window so the client may send more.
class H2Body final : public BodySource {
 public:
  H2Body(Connection& conn, H2Stream& stream) : conn_(conn), stream_(stream) {}
  awaitable<std::size_t> read_some(std::span<char> out) override;

 private:
  Connection& conn_;
  H2Stream& stream_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor ex, std::shared_ptr<const Router> router, std::string scheme)
      : ex_(std::move(ex)), handler_ex_(inner_executor(ex_)), router_(std::move(router)), scheme_(std::move(scheme)),
        write_wake_(ex_), idle_(ex_) {}

  ~Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  // Sets up the session and sends the server's SETTINGS; false on failure.
  bool start(std::function<void()> close_transport) {
    close_transport_ = std::move(close_transport);
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, on_frame_send);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) {
      session_ = nullptr;
      return false;
    }
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) return false;
    return true;
  }

  // Feeds received bytes to the session; false when the connection must end.
  bool receive(const char* data, std::size_t n) {
    last_activity_ = Clock::now();
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
    wake();
    return rv >= 0;
  }

  template <class Stream>
  awaitable<void> read_loop(Stream& stream) {
    std::vector<char> buf(64 * 1024);
    // Bytes already there are read at once rather than through the runtime,
    // which hands the connection to another thread each time.
    auto& socket = beast::get_lowest_layer(stream).socket();
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    const bool direct = !ec;
    while (!closed_) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), use_tuple);
      if (rec || closed_ || !receive(buf.data(), n)) break;
      // Bounded, so that the handlers' reads on this strand get their turn.
      // Over TLS only while no write is under way: a direct read may have to
      // send (an alert) through the engine the pending write is using.
      bool ok = true;
      for (std::size_t taken = 0; direct && ok && !closed_ && taken < kReadBurst && may_read_direct(stream);
           taken += n) {
        n = stream.read_some(asio::buffer(buf), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        ok = !ec && receive(buf.data(), n);
      }
      if (!ok || closed_) break;
    }
    shutdown();
  }

  template <class Stream>
  bool may_read_direct(Stream&) const {
    return std::is_same_v<Stream, beast::tcp_stream> || writer_waiting_;
  }

  template <class Stream>
  awaitable<void> write_loop(Stream& stream) {
    std::vector<std::uint8_t> out;
    out.reserve(kWriteBatch);
    auto& lowest = beast::get_lowest_layer(stream);
    while (!closed_) {
      out.clear();
      while (out.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          shutdown();
          co_return;
        }
        if (n == 0) break;
        out.insert(out.end(), data, data + n);
      }
      if (!out.empty()) {
        lowest.expires_after(kIoTimeout);
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), use_tuple);
        if (closed_) co_return;
        lowest.expires_never();
        if (ec) break;
        continue;
      }
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
      writer_waiting_ = true;
      write_wake_.expires_at(asio::steady_timer::time_point::max());
      co_await write_wake_.async_wait(use_tuple);
      writer_waiting_ = false;
    }
    shutdown();
  }

  awaitable<void> idle_loop() {
    while (!closed_) {
      idle_.expires_after(kIdleTimeout);
      co_await idle_.async_wait(use_tuple);
      if (closed_) co_return;
      if (streams_.empty() && Clock::now() - last_activity_ >= kIdleTimeout) break;
    }
    shutdown();
  }

  // Ends the connection: closes the transport, fails unread bodies and lets
  // the handlers still running finish without answering.
  void shutdown() {
    if (closed_) return;
    closed_ = true;
    if (close_transport_) close_transport_();
    close_transport_ = nullptr;
    write_wake_.cancel();
    idle_.cancel();
    for (auto& [id, s] : streams_) {
      s->closed = true;
      s->body_wake.cancel();
    }
    streams_.clear();
  }

  // Wakes the writer when it has something to send, or the session is over.
  void wake() {
    if (writer_waiting_ && (nghttp2_session_want_write(session_) || !nghttp2_session_want_read(session_)))
      write_wake_.cancel();
  }

  bool closed() const { return closed_; }

  // The handler took `n` bytes of the stream's body: let the client send as much again.
  void consumed(H2Stream& s, std::size_t n) {
    if (closed_ || s.closed) return;
    nghttp2_session_consume_stream(session_, s.id, n);
    wake();
  }

 private:
  static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

  static H2Stream* stream_of(nghttp2_session* session, std::int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& c = self(user_data);
    auto s = std::make_shared<H2Stream>(frame->hd.stream_id, c.ex_);
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, s.get());
    c.streams_.emplace(frame->hd.stream_id, std::move(s));
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void*) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* s = stream_of(session, frame->hd.stream_id);
    if (!s) return 0;
    s->header_bytes += namelen + valuelen;
    if (s->header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method")
      s->method = v;
    else if (n == ":scheme")
      s->scheme = v;
    else if (n == ":authority")
      s->authority = v;
    else if (n == ":path")
      s->path = v;
    else if (!n.starts_with(':'))
      s->req.headers.add(n, v);
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    auto& c = self(user_data);
    bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        auto* s = stream_of(session, frame->hd.stream_id);
        if (!s) return 0;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          s->body_ended = end;
          c.begin(*s);
        } else if (end) {
          c.end_body(*s);  // trailers
        }
        return 0;
      }
      case NGHTTP2_DATA:
        if (end)
          if (auto* s = stream_of(session, frame->hd.stream_id)) c.end_body(*s);
        return 0;
      default:
        return 0;
    }
  }

  static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                std::size_t len, void*) {
    // The connection window opens at once; each stream's own window bounds its buffer.
    nghttp2_session_consume_connection(session, len);
    auto* s = stream_of(session, id);
    if (!s || s->answered) {
      nghttp2_session_consume_stream(session, id, len);
      return 0;
    }
    if (s->body_off == s->body.size()) {
      s->body.clear();
      s->body_off = 0;
    } else if (s->body_off >= static_cast<std::size_t>(kReadingStreamWindow) ||
               s->body_off >= 8 * (s->body.size() - s->body_off)) {
      // Drop what was read, so the buffer stays within about twice the
      // window, moving few bytes at a time.
      s->body.erase(0, s->body_off);
      s->body_off = 0;
    }
    s->body.append(reinterpret_cast<const char*>(data), len);
    if (s->reader_waiting) s->body_wake.cancel();
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    // An answer that ended before its request body did: tell the client to
    // stop sending (RST_STREAM with NO_ERROR), as the answer is complete.
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      if (auto* s = stream_of(session, frame->hd.stream_id); s && !s->body_ended)
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
    auto& c = self(user_data);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    auto& s = *it->second;
    s.closed = true;
    if (s.reader_waiting) s.body_wake.cancel();
    c.streams_.erase(it);
    return 0;
  }

  void end_body(H2Stream& s) {
    s.body_ended = true;
    if (s.reader_waiting) s.body_wake.cancel();
  }

  // The request head is complete: run it through the router in a task of its own.
  void begin(H2Stream& s) {
    auto& req = s.req;
    req.method = s.method;
    req.scheme = scheme_;
    req.authority = !s.authority.empty() ? s.authority : std::string(req.headers.get("host").value_or(""));
    req.target = (s.scheme.empty() ? scheme_ : s.scheme) + "://" + req.authority + s.path;
    auto q = s.path.find('?');
    req.path = s.path.substr(0, q);
    if (q != std::string::npos) req.query = s.path.substr(q + 1);
    if (!s.body_ended) req.body = std::make_unique<H2Body>(*this, s);
    asio::co_spawn(asio::make_strand(handler_ex_), run_stream(shared_from_this(), streams_.at(s.id)),
                   asio::detached);
  }

  // Runs on the stream's own strand, so streams of one connection run in parallel.
  static awaitable<void> run_stream(std::shared_ptr<Connection> c, std::shared_ptr<H2Stream> s) {
    Response res;
    try {
      res = co_await c->router_->handle(s->req);
    } catch (const std::exception&) {
      res = Response::empty(500);
    }
    auto ex = c->ex_;
    asio::post(ex, [c = std::move(c), s = std::move(s), res = std::move(res)]() mutable {
      c->finish(*s, std::move(res));
    });
  }

  // Back on the connection's strand with the handler's answer.
  void finish(H2Stream& s, Response&& res) {
    s.answered = true;
    if (closed_ || s.closed) return;
    // Body bytes the handler left unread go back to the client's window.
    if (auto unread = s.body.size() - s.body_off) {
      consumed(s, unread);
      s.body.clear();
      s.body_off = 0;
    }
    submit(s, std::move(res));
  }

  // Hands the handler what has arrived of the body, waiting when nothing has.
  awaitable<std::size_t> read_body(H2Stream& s, std::span<char> out) {
    if (!s.window_opened && !s.body_ended && !s.closed && !closed_) {
      s.window_opened = true;
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, s.id, kReadingStreamWindow);
      wake();
    }
    for (;;) {
      if (s.body_off < s.body.size()) {
        std::size_t n = std::min(out.size(), s.body.size() - s.body_off);
        std::memcpy(out.data(), s.body.data() + s.body_off, n);
        s.body_off += n;
        consumed(s, n);
        co_return n;
      }
      if (s.body_ended) co_return 0;
      if (s.closed || closed_) throw BodyError("stream closed before the body was complete");
      if (out.empty()) co_return 0;
      // As on HTTP/1.1, a body that makes no progress for a while fails.
      s.reader_waiting = true;
      s.body_wake.expires_after(kIoTimeout);
      auto [ec] = co_await s.body_wake.async_wait(use_tuple);
      s.reader_waiting = false;
      if (!ec && s.body_off == s.body.size() && !s.body_ended && !s.closed && !closed_)
        throw BodyError("timed out waiting for the request body");
    }
  }

  void submit(H2Stream& s, Response&& res) {
    s.res = std::move(res);
    auto& headers = s.res.headers;
    headers.remove("content-length");
    headers.remove("transfer-encoding");
    headers.remove("connection");
    headers.remove("keep-alive");
    std::uint64_t length = s.res.body_size();
    if (std::holds_alternative<FileBody>(s.res.body)) s.file_left = length;

    std::vector<std::string> names;  // lower-case copies: HTTP/2 field names must be lower case
    names.reserve(headers.fields().size());
    std::string status = std::to_string(s.res.status);
    std::string content_length = std::to_string(length);
    std::vector<nghttp2_nv> nv;
    nv.reserve(headers.fields().size() + 2);
    auto add = [&](const std::string& n, const std::string& v) {
      nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string status_name = ":status", length_name = "content-length";
    add(status_name, status);
    for (const auto& [n, v] : headers.fields()) {
      std::string lower = n;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; });
      names.push_back(std::move(lower));
      add(names.back(), v);
    }
    add(length_name, content_length);

    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = read_answer;
    bool body = s.req.method != "HEAD" && length > 0;
    if (nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), body ? &provider : nullptr) != 0)
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
    wake();
  }

  static ssize_t read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& s = *static_cast<H2Stream*>(source->ptr);
    if (!std::holds_alternative<FileBody>(s.res.body)) {
      std::string_view text = s.res.body_text();
      std::size_t n = std::min(length, text.size() - s.sent);
      std::memcpy(buf, text.data() + s.sent, n);
      s.sent += n;
      if (s.sent == text.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    auto& file = std::get<FileBody>(s.res.body);
    ssize_t n = ::read(file.fd(), buf, static_cast<std::size_t>(std::min<std::uint64_t>(length, s.file_left)));
    if (n <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the file shrank: reset the stream
    s.file_left -= static_cast<std::uint64_t>(n);
    if (s.file_left == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return n;
  }

  friend class H2Body;

  // The connection's strand, and the executor under it on which each stream gets a strand of its own.
  asio::any_io_executor ex_;
  asio::any_io_executor handler_ex_;
  std::shared_ptr<const Router> router_;
  std::string scheme_;
  nghttp2_session* session_ = nullptr;
  std::function<void()> close_transport_;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  asio::steady_timer write_wake_;
  asio::steady_timer idle_;
  bool writer_waiting_ = false;
  bool closed_ = false;
  Clock::time_point last_activity_ = Clock::now();
};

awaitable<std::size_t> H2Body::read_some(std::span<char> out) {
  // The stream's buffer and the session belong to the connection's strand.
  co_return co_await asio::co_spawn(conn_.ex_, conn_.read_body(stream_, out), asio::use_awaitable);
}

}  // namespace

template <class Stream>
awaitable<void> serve_http2(Stream& stream, std::shared_ptr<const Router> router, std::string_view scheme,
                            std::string received) {
  using namespace asio::experimental::awaitable_operators;
  auto conn = std::make_shared<Connection>(co_await asio::this_coro::executor, std::move(router), std::string(scheme));
  auto& lowest = beast::get_lowest_layer(stream);
  // Frames are small and written as they are ready: no waiting to coalesce.
  boost::system::error_code ec;
  lowest.socket().set_option(asio::ip::tcp::no_delay(true), ec);
  if (!conn->start([&lowest] { lowest.close(); })) co_return;
  if (!received.empty() && !conn->receive(received.data(), received.size())) co_return;
  co_await (conn->read_loop(stream) && conn->write_loop(stream) && conn->idle_loop());
  conn->shutdown();
}

template awaitable<void> serve_http2(beast::tcp_stream&, std::shared_ptr<const Router>, std::string_view,
                                     std::string);
template awaitable<void> serve_http2(TlsStream&, std::shared_ptr<const Router>, std::string_view, std::string);

}  // namespace fontdock::http
