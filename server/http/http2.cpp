// HTTP/2 sessions: nghttp2 does the framing, Asio coroutines move the bytes.
// Everything of one connection runs on the connection's strand, the streams'
// handlers included, so the nghttp2 session and the streams' buffers are only
// ever touched from one thread at a time. Handlers still run side by side:
// each gives the strand up whenever it waits. A coroutine waiting for body
// bytes or for something to send is resumed in place by whoever has them,
// not through the runtime, which would hand the connection to another thread.
#include "server/http/http2.hpp"

#include "server/http/h2_windows.hpp"
#include "server/utils/blocking.hpp"
#include "server/utils/heap.hpp"
#include "server/utils/room.hpp"
#include "server/utils/shares.hpp"
#include "server/utils/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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
#include <deque>
#include <map>
#include <mutex>
#include <type_traits>
#include <unistd.h>

namespace fontdock::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kTick = 1s;          // how often the waits of Http2Timeouts are checked
constexpr auto kLingerTime = 1s;    // reading away what the client still sends after the last frame
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kReadBurst = 1024 * 1024;
// A read this large suggests more is already waiting (one TLS read gives one
// record at most); after a smaller one, a direct read would only find nothing.
constexpr std::size_t kFullRead = 4 * 1024;
constexpr std::size_t kMaxHeaderBytes = shares::kHeaderBlockLargest;
// Handlers of one connection running at once, and so its streams. A reset
// does not stop a running handler, so its place stays taken until the
// handler ends; later streams wait.
constexpr std::size_t kMaxHandlers = shares::kHandlersPerConnection;
constexpr auto kMaxStreams = static_cast<std::uint32_t>(kMaxHandlers);
// Blocking-pool jobs (file reads and writes, child processes) of one connection at once.
constexpr std::size_t kBlockingShare = 8;
// Receive windows (see h2_windows.hpp): a stream's first window once its
// handler reads, the most a reading stream grows to (room for the client to
// keep sending while the handler is busy with what it read), and what its
// connection holds besides the room.
constexpr ReceiveWindows::Sizes kWindows{
    .first = shares::kStreamFirstWindow, .largest = shares::kStreamLargestWindow, .own = shares::kConnectionOwnWindow};

// Floods: more than this many frames of one kind within one window, and the
// connection gets GOAWAY (ENHANCE_YOUR_CALM) naming the last stream it took;
// those streams are still answered. A peer that floods again meanwhile, or
// sends too many CONTINUATION frames, is cut off. The installed libnghttp2
// gives up on a header block after 8 CONTINUATION frames without telling the
// peer, and notices SETTINGS and PING floods only once the peer stops reading
// their acknowledgements; the limits here come first, and also count the
// frames it does not count at all.
constexpr auto kFloodWindow = 10s;
constexpr int kMaxSettings = 100;     // SETTINGS frames other than acknowledgements
constexpr int kMaxPings = 100;        // PING frames other than acknowledgements
constexpr int kMaxEmptyFrames = 100;  // DATA, HEADERS, CONTINUATION without payload or end of stream
constexpr int kMaxContinuations = 8;  // CONTINUATION frames after one HEADERS
// RST_STREAM frames, sent or received, as a token bucket. A reset stream
// costs little (its handler never starts, or keeps its place until it ends),
// and browsers cancel freely: a font list scrolled fast aborts hundreds of
// fetches a second. A rapid reset sends tens of thousands a second.
constexpr double kResetBurst = 2000;
constexpr double kResetRate = 1000;  // per second

using Clock = std::chrono::steady_clock;

// The completion handler of a coroutine waiting on the connection's strand;
// invoking it there resumes the coroutine in place.
class Resume {
 public:
  template <class Handler>
  void set(Handler&& h) {
    p_ = std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h));
  }
  explicit operator bool() const { return p_ != nullptr; }
  // Empties this holder before the handler runs, which may wait again on it.
  void operator()() {
    auto p = std::move(p_);
    p->run();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler&& h) : h(std::move(h)) {}
    void run() override { std::move(h)(); }
    Handler h;
  };
  std::unique_ptr<Base> p_;
};

// Counts one kind of frame over fixed windows of kFloodWindow.
struct FloodCount {
  int limit;
  int count = 0;
  Clock::time_point since{};

  bool over(Clock::time_point now) {
    if (now - since >= kFloodWindow) {
      since = now;
      count = 0;
    }
    return ++count > limit;
  }
  void restart() { count = 0; }
};

// Takes one token per reset; over once none is left.
struct ResetBucket {
  double tokens = kResetBurst;
  Clock::time_point at = Clock::now();

  bool over(Clock::time_point now) {
    tokens = std::min(kResetBurst, tokens + std::chrono::duration<double>(now - at).count() * kResetRate);
    at = now;
    if (tokens < 1) return true;
    tokens -= 1;
    return false;
  }
  void restart() { tokens = kResetBurst; }
};

class Connection;

// The header bytes that a connection's streams hold: one largest block of
// its own first, then out of the room that all connections share.
class HeaderBytes {
 public:
  explicit HeaderBytes(std::uint64_t connection) : held_(shares::header_room(), connection, kMaxHeaderBytes) {}

  // All `n` bytes, or none when the room has too few.
  bool take(std::size_t n) {
    std::lock_guard lk(m_);
    return held_.take(n);
  }
  void give_back(std::size_t n) {
    std::lock_guard lk(m_);
    held_.give_back(n);
  }

 private:
  std::mutex m_;
  utils::Allowance held_;
};

struct H2Stream : std::enable_shared_from_this<H2Stream> {
  H2Stream(std::int32_t id, std::shared_ptr<HeaderBytes> headers) : id(id), headers(std::move(headers)) {}
  ~H2Stream() { headers->give_back(header_bytes); }

  std::int32_t id;
  std::shared_ptr<HeaderBytes> headers;  // its connection's, which its header bytes are counted in
  Request req;
  std::string method, scheme, authority, path;
  std::size_t header_bytes = 0;
  Clock::time_point head_since{};  // its header block began
  bool head_done = false;          // the header block ended: the request is complete
  bool queued = false;             // in ready_, waiting for a place

  // Request body: received and not yet read by the handler.
  std::string body;
  std::size_t body_off = 0;
  bool body_ended = false;

  // A handler waiting for body bytes; what arrives meanwhile goes straight into its buffer.
  Resume reader;
  std::span<char> reader_out;
  std::size_t reader_got = 0;
  Clock::time_point reader_since{};
  asio::cancellation_slot reader_slot;
  bool reader_timed_out = false;
  bool reader_cancelled = false;
  bool wake_listed = false;

  bool answered = false;  // the handler has returned; later body bytes are dropped
  bool closed = false;    // nghttp2 closed the stream (done, or reset by either side)
  // Ends the handler's waits that can end early once the stream has closed
  // before its body ended (none for a request without a body). Shared with
  // the handler's completion, so that it outlives all of the handler it reaches.
  std::shared_ptr<asio::cancellation_signal> cancel;

  // Answer body being sent.
  Response res;
  std::size_t sent = 0;
  std::uint64_t file_left = 0;
  bool sending = false;             // the answer's body is not all sent
  Clock::time_point send_since{};  // DATA last sent, or flow control last let it
  bool stalled = false;             // reset for sending nothing for too long
};

// The request body as the handler reads it; handing bytes over reopens the
// stream's window so the client may send more.
class H2Body final : public BodySource {
 public:
  H2Body(Connection& conn, H2Stream& stream) : conn_(conn), stream_(stream) {}
  awaitable<std::size_t> read_some(std::span<char> out) override;
  std::size_t read_ready(std::span<char> out) override;
  awaitable<bool> wait_ready() override;
  bool client_gone() const override;

 private:
  Connection& conn_;
  H2Stream& stream_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor ex, std::shared_ptr<const Router> router, std::string scheme,
             Http2Timeouts timeouts)
      : ex_(std::move(ex)),
        handler_ex_(utils::with_blocking_share(ex_, utils::make_blocking_share(kBlockingShare))),
        id_(new_connection_number()),
        router_(std::move(router)),
        scheme_(std::move(scheme)),
        timeouts_(timeouts),
        tick_(ex_) {}

  ~Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  // Sets up the session and queues the server's SETTINGS; false on failure.
  // `close` ends the transport; `stop_sending` half-closes it after the last frame.
  bool start(std::function<void()> close, std::function<void()> stop_sending) {
    close_transport_ = std::move(close);
    stop_sending_ = std::move(stop_sending);
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_frame_callback(cb, on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, on_frame_send);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // Resets are counted here, the streams it never reports to us included.
    nghttp2_option_set_stream_reset_rate_limit(opt, UINT64_MAX, UINT64_MAX);
    // A closed stream leaves nothing behind: no record kept for priorities.
    nghttp2_option_set_no_closed_streams(opt, 1);
    int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) {
      session_ = nullptr;
      return false;
    }
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0},
    };
    // The connection window stays at the protocol's default until the client
    // has the settings: see h2_windows.hpp.
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
  }

  // Feeds received bytes to the session, then starts the handlers of complete
  // request heads, hands body bytes to waiting handlers and sends what is due.
  // False once the session takes no more input.
  bool receive(const char* data, std::size_t n) {
    now_ = Clock::now();
    last_activity_ = now_;
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
    if (rv < 0) fail(static_cast<int>(rv));
    after_io();
    return taking_input();
  }

  // False once the session is over (GOAWAY sent or received, broken input):
  // what still comes is read away until the transport closes.
  bool taking_input() const { return !closed_ && !draining_ && !calming_ && nghttp2_session_want_read(session_); }

  template <class Stream>
  awaitable<void> read_loop(Stream& stream) {
    std::vector<char> buf(kReadSize);
    // Bytes already there are read at once rather than through the runtime,
    // which hands the connection to another thread each time.
    auto& socket = beast::get_lowest_layer(stream).socket();
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    direct_io_ = !ec;
    bool expect_more = false;
    while (!closed_) {
      auto [rec, n] = co_await continued([&](auto done) { stream.async_read_some(asio::buffer(buf), std::move(done)); });
      if (rec || closed_) break;
      if (!taking_input()) continue;
      bool feeding = receive(buf.data(), n);
      // More may already be waiting: after a large read, or while the last
      // direct read found something. Bounded, so that the handlers on this
      // strand get their turn. Over TLS only while no write is under way: a
      // direct read may have to send (an alert) through the engine the
      // pending write is using.
      bool eof = false;
      if (n >= kFullRead) expect_more = true;
      for (std::size_t taken = n; feeding && direct_io_ && expect_more && taken < kReadBurst && !closed_ &&
                                  may_read_direct<Stream>();
           taken += n) {
        n = stream.read_some(asio::buffer(buf), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          expect_more = false;
          break;
        }
        if (ec) {
          eof = true;
          break;
        }
        feeding = receive(buf.data(), n);
      }
      if (eof) break;
    }
    shutdown();
  }

  template <class Stream>
  bool may_read_direct() const {
    return std::is_same_v<Stream, beast::tcp_stream> || !write_pending_;
  }

  template <class Stream>
  awaitable<void> write_loop(Stream& stream) {
    std::vector<std::uint8_t> out;
    out.reserve(kWriteBatch);
    auto& lowest = beast::get_lowest_layer(stream);
    while (!closed_) {
      out.clear();
      now_ = Clock::now();
      bool failed = false;
      while (out.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) failed = true;
        if (n <= 0) break;
        out.insert(out.end(), data, data + n);
      }
      if (failed) break;
      run_wakes();  // handlers reading streams that closed while sending
      if (closed_) co_return;
      if (!out.empty()) {
        std::size_t done = 0;
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
          // Most of the time the socket takes it all at once: no trip through the runtime.
          boost::system::error_code ec;
          if (direct_io_) done = lowest.socket().write_some(asio::buffer(out), ec);
          if (ec && ec != asio::error::would_block && ec != asio::error::try_again) break;
        }
        if (done < out.size()) {
          // Its time limit is checked by the tick: a stream time-out would
          // cost a timer (and a thread to wake) on every write.
          write_pending_ = true;
          write_since_ = Clock::now();
          auto [ec, n] = co_await continued([&](auto finished) {
            asio::async_write(stream, asio::buffer(out.data() + done, out.size() - done), std::move(finished));
          });
          write_pending_ = false;
          if (closed_) co_return;
          if (ec) break;
        }
        continue;
      }
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        // Everything is said (a GOAWAY included): stop sending and read away
        // what the client still sends, so that closing does not reset the
        // connection before the client has read the last frames.
        begin_drain();
        co_return;
      }
      co_await park(writer_);
    }
    shutdown();
  }

  // Ends waits that took too long, an idle connection and the lingering close.
  awaitable<void> tick_loop() {
    while (!closed_) {
      tick_.expires_after(kTick);
      co_await tick_.async_wait(use_tuple);
      if (closed_) co_return;
      auto now = Clock::now();
      if (write_pending_ && now - write_since_ >= timeouts_.io) break;
      if (draining_) {
        if (now >= drain_until_) break;
        continue;
      }
      // As on HTTP/1.1: a request head must arrive within the idle time, and
      // a body or an answer that makes no progress for a while fails.
      bool head_late = false;
      for (auto& [id, s] : streams_) {
        if (!s->head_done && now - s->head_since >= timeouts_.idle) head_late = true;
        // One that waits for room waits for the service, not for its client.
        if (s->reader && !windows_.waits_for_room(id) && now - s->reader_since >= timeouts_.io) {
          s->reader_timed_out = true;
          list_wake(*s);
        }
        // A stream whose handler has waited a while for more holds no buffer:
        // one that goes and comes with every wait would only cost time.
        if (s->reader && now - s->reader_since >= kTick) drop_buffer(*s);
        if (s->sending && !s->stalled) {
          if (may_send(id))
            s->send_since = now;
          else if (now - s->send_since >= timeouts_.io) {
            // Its file is closed once the reset is out and the stream with it.
            s->stalled = true;
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
          }
        }
      }
      // No other frame may come before the header block ends.
      if (head_late) break;
      run_wakes();
      kick_writer();
      if (streams_.empty() && now - last_activity_ >= timeouts_.idle) break;
    }
    shutdown();
  }

  // Flow control lets the stream send now.
  bool may_send(std::int32_t id) const {
    return nghttp2_session_get_stream_remote_window_size(session_, id) > 0 &&
           nghttp2_session_get_remote_window_size(session_) > 0;
  }

  // Ends the connection: closes the transport, fails unread bodies and lets
  // the handlers still running finish without answering.
  void shutdown() {
    if (closed_) return;
    closed_ = true;
    if (close_transport_) close_transport_();
    close_transport_ = nullptr;
    stop_sending_ = nullptr;
    tick_.cancel();
    ready_.clear();
    for (auto& [id, s] : streams_) {
      s->closed = true;
      windows_.close(id);
      if (!s->body_ended) abandon(*s);
      if (s->reader) list_wake(*s);
    }
    streams_.clear();
    // Not resumed in place: whoever called this may be in the middle of something.
    auto wakes = std::move(wakes_);
    wakes_.clear();
    for (auto& s : wakes) {
      s->wake_listed = false;
      if (s->reader) asio::post(ex_, [r = take(*s)]() mutable { r(); });
    }
    if (writer_) asio::post(ex_, [r = std::move(writer_)]() mutable { r(); });
  }

  bool on_strand() const {
    if (auto* strand = ex_.target<asio::strand<asio::any_io_executor>>()) return strand->running_in_this_thread();
    if (auto* strand = ex_.target<asio::strand<asio::io_context::executor_type>>())
      return strand->running_in_this_thread();
    return true;
  }

  // What has arrived of the body and no handler has taken, into `out`.
  std::size_t take_arrived(H2Stream& s, std::span<char> out) {
    const std::size_t n = std::min(out.size(), s.body.size() - s.body_off);
    if (n == 0) return 0;
    std::memcpy(out.data(), s.body.data() + s.body_off, n);
    s.body_off += n;
    consumed(s, n);
    return n;
  }

  // Hands the handler what has arrived of the body, waiting when nothing has.
  awaitable<std::size_t> read_body(H2Stream& s, std::span<char> out) {
    for (;;) {
      if (std::size_t n = take_arrived(s, out)) co_return n;
      if (s.body_ended) co_return 0;
      if (s.closed || closed_) throw BodyError(std::string(kStreamClosed));
      if (out.empty()) co_return 0;
      co_await wait_for_client(s, out);
      if (std::size_t n = std::exchange(s.reader_got, 0)) {
        consumed(s, n);
        co_return n;
      }
    }
  }

  // Waits until some of the body has arrived, or it has ended, holding no
  // buffer of the handler's: the bytes stay in the stream's.
  awaitable<void> await_body(H2Stream& s) {
    while (s.body_off == s.body.size() && !s.body_ended) {
      if (s.closed || closed_) throw BodyError(std::string(kStreamClosed));
      co_await wait_for_client(s, {});
    }
  }

  // The handler is quicker than the stream's window lets the client be: it
  // waits, with `out` for the bytes that come meanwhile, until the client
  // sends or the stream ends.
  awaitable<void> wait_for_client(H2Stream& s, std::span<char> out) {
    if (auto window = windows_.want(s.id)) {
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, s.id, *window);
      kick_writer();
    } else if (windows_.waits_for_room(s.id)) {
      call_when_room_back();
    }
    s.reader_out = out;
    s.reader_got = 0;
    s.reader_since = Clock::now();
    co_await park_reader(s);
    if (s.reader_got > 0) co_return;
    // A stream that closed says so in the caller, whatever else woke the reader.
    if (std::exchange(s.reader_cancelled, false) && !s.closed && !closed_)
      throw BodyError("reading the request body was cancelled");
    if (std::exchange(s.reader_timed_out, false) && !s.body_ended && !s.closed && !closed_)
      throw BodyError("timed out waiting for the request body");
  }

 private:
  static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

  static H2Stream* stream_of(nghttp2_session* session, std::int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  // --- waiting in place -------------------------------------------------

  // The completion of one of the connection's own reads or writes. Marked as
  // a continuation: the runtime then resumes the waiting loop on the thread
  // that finished the operation rather than waking another thread for it.
  struct IoDone {
    Resume* resume;
    boost::system::error_code* ec;
    std::size_t* n;
    asio::any_io_executor ex;

    using executor_type = asio::any_io_executor;
    executor_type get_executor() const noexcept { return ex; }
    void operator()(boost::system::error_code e, std::size_t k) {
      *ec = e;
      *n = k;
      (*resume)();
    }
    friend bool asio_handler_is_continuation(IoDone*) { return true; }
  };

  // Starts an operation with an IoDone and waits for it.
  template <class Start>
  awaitable<std::pair<boost::system::error_code, std::size_t>> continued(Start start) {
    Resume resume;
    boost::system::error_code ec;
    std::size_t n = 0;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
          resume.set(std::move(handler));
          start(IoDone{&resume, &ec, &n, ex_});
        },
        asio::use_awaitable);
    co_return std::pair{ec, n};
  }

  // Suspends the calling coroutine until `slot` is taken and invoked on the strand.
  static awaitable<void> park(Resume& slot) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&slot](auto handler) { slot.set(std::move(handler)); }, asio::use_awaitable);
  }

  awaitable<void> park_reader(H2Stream& s) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &s](auto handler) {
          // A handler that stops waiting (one side of a parallel wait ending
          // the other) is resumed with an error rather than left waiting.
          auto cancel = asio::get_associated_cancellation_slot(handler);
          s.reader.set(std::move(handler));
          s.reader_slot = cancel;
          if (cancel.is_connected())
            cancel.assign([self = shared_from_this(), weak = s.weak_from_this()](asio::cancellation_type) {
              asio::post(self->ex_, [self, weak] {
                auto s = weak.lock();
                if (!s || !s->reader) return;
                s->reader_cancelled = true;
                self->take(*s)();
              });
            });
        },
        asio::use_awaitable);
  }

  Resume take(H2Stream& s) {
    if (s.reader_slot.is_connected()) s.reader_slot.clear();
    s.reader_slot = {};
    return std::move(s.reader);
  }

  void call_when_room_back() {
    call_when_back(&Connection::room_call_pending_, [this](auto wake) { return windows_.call_when_back(wake); },
                   &Connection::grant_windows);
  }

  void call_when_handlers_back() {
    call_when_back(&Connection::handler_call_pending_,
                   [this](auto wake) { return handlers_.call_when_back(wake); },
                   &Connection::start_ready);
  }

  // Asks to be called, from any thread, once a room has some back (`ask`
  // answers false, and calls nothing, when it has some already); `pending`
  // keeps it to one call at a time. The call runs `then` on the connection's
  // strand while the connection lasts, and sends what is due.
  template <class Ask>
  void call_when_back(bool Connection::*pending, Ask ask, void (Connection::*then)()) {
    if (this->*pending || closed_) return;
    this->*pending = true;
    std::function<void()> wake = [weak = weak_from_this(), ex = ex_, pending, then] {
      asio::post(ex, [weak, pending, then] {
        if (auto c = weak.lock()) {
          c.get()->*pending = false;
          (c.get()->*then)();
          c->kick_writer();
        }
      });
    };
    if (!ask(wake)) wake();
  }

  // Grants the readers waiting for windows theirs, in order, while there is room.
  void grant_windows() {
    if (closed_) return;
    auto reading = [this](std::int32_t id) {
      auto it = streams_.find(id);
      return it != streams_.end() && it->second->reader;
    };
    auto granted = [this](std::int32_t id, std::int32_t window) {
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, id, window);
      streams_.at(id)->reader_since = Clock::now();
    };
    if (!windows_.grant_waiting(reading, granted)) call_when_room_back();
  }

  void list_wake(H2Stream& s) {
    if (s.wake_listed) return;
    s.wake_listed = true;
    wakes_.push_back(s.shared_from_this());
  }

  // Resumes the readers listed while nghttp2 had control: never from inside its callbacks.
  void run_wakes() {
    while (!wakes_.empty()) {
      auto wakes = std::move(wakes_);
      wakes_.clear();
      for (auto& s : wakes) {
        s->wake_listed = false;
        if (s->reader) take(*s)();
      }
    }
  }

  // Resumes the writer when it has something to send, or the session is over.
  void kick_writer() {
    if (batching_) return;
    if (!writer_ || closed_) return;
    if (!nghttp2_session_want_write(session_) && nghttp2_session_want_read(session_)) return;
    writer_();
  }

  // After input: start handlers, hand over body bytes, then send once for all of them.
  void after_io() {
    batching_ = true;
    grant_windows();
    start_ready();
    run_wakes();
    batching_ = false;
    kick_writer();
  }

  // --- floods -------------------------------------------------------------

  // A flood: GOAWAY with `code` naming the last stream taken. No new stream
  // starts; those taken finish, then the session ends. Flooding again
  // meanwhile ends it at once.
  void calm_down(std::uint32_t code) {
    if (calming_) return;
    if (going_away_) {
      terminate(code);
      return;
    }
    going_away_ = true;
    last_taken_ = nghttp2_session_get_last_proc_stream_id(session_);
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last_taken_, code, nullptr, 0);
    resets_.restart();
    settings_.restart();
    pings_.restart();
    empty_frames_.restart();
  }

  // Queues GOAWAY with `code`; the session reads no more and ends once it is sent.
  void terminate(std::uint32_t code) {
    calming_ = true;
    ready_.clear();
    nghttp2_session_terminate_session(session_, code);
  }

  // A stream opened after the GOAWAY: the client may send it again elsewhere.
  bool refused(std::int32_t id) const { return going_away_ && id > last_taken_; }

  // nghttp2 gave up on the input (a flood it counts itself, or broken framing).
  void fail(int rv) {
    // A peer that does not read gets nothing more; a bad preface is not HTTP/2 at all.
    if (rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
      shutdown();
      return;
    }
    terminate(rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
  }

  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
    auto& c = self(user_data);
    if (c.calming_) return 0;
    bool flood = false;
    bool unacked = !(hd->flags & NGHTTP2_FLAG_ACK);
    switch (hd->type) {
      case NGHTTP2_SETTINGS:
        flood = unacked && c.settings_.over(c.now_);
        break;
      case NGHTTP2_PING:
        flood = unacked && c.pings_.over(c.now_);
        break;
      case NGHTTP2_RST_STREAM:
        flood = c.resets_.over(c.now_);
        break;
      case NGHTTP2_HEADERS:
        // Streams refused after the GOAWAY count as resets: their HEADERS
        // cost as much, and nghttp2 drops them once the GOAWAY is out.
        if (c.refused(hd->stream_id) && c.resets_.over(c.now_)) flood = true;
        [[fallthrough]];
      case NGHTTP2_DATA:
      case NGHTTP2_CONTINUATION:
        if (hd->type == NGHTTP2_HEADERS) c.continuations_ = 0;
        if (hd->type == NGHTTP2_CONTINUATION && ++c.continuations_ > kMaxContinuations) {
          // nghttp2 gives up on the header block, and with it on the session.
          c.terminate(NGHTTP2_ENHANCE_YOUR_CALM);
          return 0;
        }
        if (hd->length == 0 && !(hd->flags & NGHTTP2_FLAG_END_STREAM) && c.empty_frames_.over(c.now_)) flood = true;
        break;
      default:
        break;
    }
    if (flood) c.calm_down(NGHTTP2_ENHANCE_YOUR_CALM);
    return 0;
  }

  // --- requests -----------------------------------------------------------

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& c = self(user_data);
    if (c.calming_) return 0;  // going away: no new streams
    if (c.refused(frame->hd.stream_id)) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto s = std::make_shared<H2Stream>(frame->hd.stream_id, c.header_bytes_);
    s->head_since = c.now_;
    c.windows_.open(s->id);
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, s.get());
    c.streams_.emplace(frame->hd.stream_id, std::move(s));
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* s = stream_of(session, frame->hd.stream_id);
    if (!s) return 0;
    const std::size_t bytes = namelen + valuelen;
    if (s->header_bytes + bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (!s->headers->take(bytes)) {
      self(user_data).refuse(*s);
      return 0;
    }
    s->header_bytes += bytes;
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

  // The stream's header block finds no room left: the stream is refused,
  // which its client may send again, and goes with what it held. The rest
  // of its block is decoded for nothing.
  void refuse(H2Stream& s) {
    const std::int32_t id = s.id;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    nghttp2_session_set_stream_user_data(session_, id, nullptr);
    windows_.close(id);
    streams_.erase(id);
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
      case NGHTTP2_SETTINGS:
        // The client has the settings: the windows are the service's to grant.
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && !c.windows_.acknowledged()) {
          c.windows_.settings_acknowledged();
          nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, c.windows_.connection_window());
        }
        return 0;
      default:
        return 0;
    }
  }

  static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                std::size_t len, void* user_data) {
    // The bytes go back to the windows, the connection's too, once they leave
    // the stream's buffer: before the client has the settings, the connection
    // window is all that holds it back.
    auto* s = stream_of(session, id);
    if (!s || s->answered) {
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    auto& c = self(user_data);
    auto* p = reinterpret_cast<const char*>(data);
    if (s->reader && s->body_off == s->body.size()) {
      // Straight into the waiting handler's buffer, saving a copy.
      std::size_t n = std::min(len, s->reader_out.size() - s->reader_got);
      std::memcpy(s->reader_out.data() + s->reader_got, p, n);
      s->reader_got += n;
      p += n;
      len -= n;
      c.list_wake(*s);
    }
    if (len == 0) return 0;
    if (s->body_off == s->body.size()) {
      s->body.clear();
      s->body_off = 0;
    } else if (s->body.size() + len > s->body.capacity() || s->body_off >= 8 * (s->body.size() - s->body_off)) {
      // Drop what was read rather than grow, moving few bytes where it can.
      s->body.erase(0, s->body_off);
      s->body_off = 0;
    }
    if (const std::size_t needed = s->body.size() + len; needed > s->body.capacity()) {
      // What is unread never passes the window: a buffer no larger, so that
      // the windows bound the memory too (bytes sent before the settings
      // arrived excepted).
      const auto window = static_cast<std::size_t>(c.windows_.window(id));
      utils::reserve_exactly(s->body, std::max(needed, std::min(window, 2 * s->body.capacity())));
    }
    s->body.append(p, len);
    if (s->reader) c.list_wake(*s);
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    auto& c = self(user_data);
    auto* s = stream_of(session, frame->hd.stream_id);
    bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    switch (frame->hd.type) {
      case NGHTTP2_DATA:
        if (s) {
          s->send_since = c.now_;
          if (end) s->sending = false;
        }
        [[fallthrough]];
      case NGHTTP2_HEADERS:
        // An answer that ended before its request body did: tell the client
        // to stop sending (RST_STREAM with NO_ERROR), as the answer is complete.
        if (end && s && !s->body_ended) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
        break;
      case NGHTTP2_RST_STREAM:
        // A stream error is the client's doing; a stream the server gave up
        // on is not, and one refused after the GOAWAY counted as it came.
        if (frame->rst_stream.error_code != NGHTTP2_NO_ERROR && !(s && s->stalled) && !c.refused(frame->hd.stream_id) &&
            !c.calming_ && c.resets_.over(c.now_))
          c.calm_down(NGHTTP2_ENHANCE_YOUR_CALM);
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
    auto& c = self(user_data);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    auto& s = *it->second;
    s.closed = true;
    c.windows_.close(id);
    if (!s.body_ended) c.abandon(s);
    if (s.reader) c.list_wake(s);
    if (s.queued) std::erase(c.ready_, it->second);
    c.streams_.erase(it);
    return 0;
  }

  // The stream closed before its body ended: its handler can only fail. What
  // it received goes at once, and the handler's waits that can end early end
  // (an upload waiting for a place, say) rather than keep what it holds; the
  // allocator gives it back soon.
  void abandon(H2Stream& s) {
    if (!closed_)
      if (auto unread = s.body.size() - s.body_off) nghttp2_session_consume_connection(session_, unread);
    std::string().swap(s.body);
    s.body_off = 0;
    if (s.cancel && !s.answered) s.cancel->emit(asio::cancellation_type::terminal);
    utils::trim_heap_soon();
  }

  // The stream's body buffer, once read to its end, goes; the allocator gives it back soon.
  static void drop_buffer(H2Stream& s) {
    if (s.body_off != s.body.size() || s.body.capacity() <= std::string().capacity()) return;
    std::string().swap(s.body);
    s.body_off = 0;
    utils::trim_heap_soon();
  }

  void end_body(H2Stream& s) {
    s.body_ended = true;
    if (s.reader) list_wake(s);
  }

  // The request head is complete: its handler starts once nghttp2 is done
  // with the input, unless a reset in the same input came first.
  void begin(H2Stream& s) {
    auto& req = s.req;
    req.method = s.method;
    req.scheme = scheme_;
    req.authority = !s.authority.empty() ? s.authority : std::string(req.headers.get("host").value_or(""));
    req.target = (s.scheme.empty() ? scheme_ : s.scheme) + "://" + req.authority + s.path;
    auto q = s.path.find('?');
    req.path = s.path.substr(0, q);
    if (q != std::string::npos) req.query = s.path.substr(q + 1);
    req.connection = id_;
    if (!s.body_ended) req.body = std::make_unique<H2Body>(*this, s);
    s.head_done = true;
    s.queued = true;
    ready_.push_back(s.shared_from_this());
  }

  // Starts waiting handlers while the connection has room for them: its own
  // places first, then those of the room that all connections share.
  void start_ready() {
    if (starting_) return;
    starting_ = true;
    while (handlers_.held() < kMaxHandlers && !ready_.empty() && !closed_) {
      if (ready_.front()->closed) {
        ready_.front()->queued = false;
        ready_.pop_front();
        continue;
      }
      if (!handlers_.take(1)) {
        call_when_handlers_back();
        break;
      }
      auto s = std::move(ready_.front());
      ready_.pop_front();
      s->queued = false;
      // Runs here until it first waits: its executor is this strand, carrying the connection's share.
      if (s->body_ended) {
        asio::co_spawn(handler_ex_, run_stream(shared_from_this(), std::move(s)), asio::detached);
        continue;
      }
      auto cancel = s->cancel = std::make_shared<asio::cancellation_signal>();
      asio::co_spawn(handler_ex_, run_stream(shared_from_this(), std::move(s)),
                     asio::bind_cancellation_slot(cancel->slot(), [cancel](const std::exception_ptr&) {}));
    }
    starting_ = false;
  }

  static awaitable<void> run_stream(std::shared_ptr<Connection> c, std::shared_ptr<H2Stream> s) {
    // Once its stream is gone, only the waits that can end early end with an
    // error; the handler runs on to its end as after any other failure.
    co_await asio::this_coro::throw_if_cancelled(false);
    Response res;
    try {
      res = co_await c->router_->handle(s->req);
    } catch (...) {
      res = Response::empty(500);
    }
    c->finish(*s, std::move(res));
  }

  // The handler's answer; its place goes to the next waiting stream.
  void finish(H2Stream& s, Response&& res) {
    s.answered = true;
    handlers_.give_back(1);
    drop_unread(s);
    if (!closed_ && !s.closed) submit(s, std::move(res));
    start_ready();
    kick_writer();
  }

  // The handler took `n` bytes of the stream's body: let the client send as
  // much again on the stream and the connection.
  void consumed(H2Stream& s, std::size_t n) {
    if (closed_) return;
    nghttp2_session_consume(session_, s.id, n);
    kick_writer();
  }

  // Body bytes that no handler will read go back to the client's windows.
  void drop_unread(H2Stream& s) {
    if (auto unread = s.body.size() - s.body_off) consumed(s, unread);
    s.body.clear();
    s.body_off = 0;
  }

  void begin_drain() {
    if (draining_ || closed_) return;
    draining_ = true;
    drain_until_ = Clock::now() + kLingerTime;
    if (stop_sending_) stop_sending_();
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
    s.sending = body;
    s.send_since = Clock::now();
    if (nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), body ? &provider : nullptr) != 0)
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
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

  // The connection's strand, and the same strand carrying the connection's
  // share of the blocking pool, on which the handlers run.
  asio::any_io_executor ex_;
  asio::any_io_executor handler_ex_;
  std::uint64_t id_;  // the connection's number, which its shares are counted under
  std::shared_ptr<const Router> router_;
  std::string scheme_;
  Http2Timeouts timeouts_;
  nghttp2_session* session_ = nullptr;
  std::function<void()> close_transport_;
  std::function<void()> stop_sending_;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  ReceiveWindows windows_{kWindows, shares::body_room(), id_};
  std::shared_ptr<HeaderBytes> header_bytes_ = std::make_shared<HeaderBytes>(id_);
  bool room_call_pending_ = false;       // the room calls back once it has some
  std::deque<std::shared_ptr<H2Stream>> ready_;  // complete heads waiting for a place
  std::vector<std::shared_ptr<H2Stream>> wakes_;  // readers to resume
  // Handlers that have not returned: the connection's own places first, then the room's.
  utils::Allowance handlers_{shares::handler_room(), id_, shares::kHandlersOwn};
  bool handler_call_pending_ = false;  // the handler room calls back once it has some
  Resume writer_;                                  // the writer, when it waits for something to send
  asio::steady_timer tick_;
  bool direct_io_ = false;
  bool write_pending_ = false;
  bool starting_ = false;
  bool batching_ = false;  // in after_io: one send for everything it does
  bool going_away_ = false;  // GOAWAY queued for a flood; the streams up to last_taken_ go on
  std::int32_t last_taken_ = 0;
  bool calming_ = false;     // GOAWAY queued to end the session: a second flood, or broken input
  bool draining_ = false;  // the last frame is out; reading away until drain_until_
  bool closed_ = false;
  Clock::time_point now_ = Clock::now();
  Clock::time_point last_activity_ = now_;
  Clock::time_point drain_until_{};
  Clock::time_point write_since_{};
  ResetBucket resets_;
  FloodCount settings_{kMaxSettings};
  FloodCount pings_{kMaxPings};
  FloodCount empty_frames_{kMaxEmptyFrames};
  int continuations_ = 0;
};

awaitable<std::size_t> H2Body::read_some(std::span<char> out) {
  if (conn_.on_strand()) co_return co_await conn_.read_body(stream_, out);
  // The stream's buffer and the session belong to the connection's strand.
  co_return co_await asio::co_spawn(conn_.ex_, conn_.read_body(stream_, out), asio::use_awaitable);
}

// Off the strand read_ready tells nothing: read_some will do.
awaitable<bool> H2Body::wait_ready() {
  if (!conn_.on_strand()) co_return false;
  co_await conn_.await_body(stream_);
  co_return true;
}

// Off the strand nothing can be told without waiting: read_some will do.
std::size_t H2Body::read_ready(std::span<char> out) {
  return conn_.on_strand() ? conn_.take_arrived(stream_, out) : 0;
}

bool H2Body::client_gone() const { return conn_.on_strand() && (stream_.closed || conn_.closed_); }

}  // namespace

template <class Stream>
awaitable<void> serve_http2(Stream& stream, std::shared_ptr<const Router> router, std::string_view scheme,
                            std::string received, Http2Timeouts timeouts) {
  using namespace asio::experimental::awaitable_operators;
  auto conn = std::make_shared<Connection>(co_await asio::this_coro::executor, std::move(router), std::string(scheme),
                                           timeouts);
  auto& lowest = beast::get_lowest_layer(stream);
  // Frames are small and written as they are ready: no waiting to coalesce.
  boost::system::error_code ec;
  lowest.socket().set_option(asio::ip::tcp::no_delay(true), ec);
  auto stop_sending = [&lowest] {
    boost::system::error_code ignored;
    lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  };
  if (!conn->start([&lowest] { lowest.close(); }, stop_sending)) co_return;
  if (!received.empty()) conn->receive(received.data(), received.size());
  co_await (conn->read_loop(stream) && conn->write_loop(stream) && conn->tick_loop());
  conn->shutdown();
}

template awaitable<void> serve_http2(beast::tcp_stream&, std::shared_ptr<const Router>, std::string_view,
                                     std::string, Http2Timeouts);
template awaitable<void> serve_http2(TlsStream&, std::shared_ptr<const Router>, std::string_view, std::string,
                                     Http2Timeouts);

}  // namespace fontdock::http
