/*
 * A WebSocket client that plays the part of a page towards the service. Each double runs its own
 * io_context on its own thread; the public methods run on the test's thread and either post work
 * there and wait, or wait on a condition variable for what the reader has stored. Incoming
 * canvasOp frames are counted, kept and answered by the current script, while other frames queue
 * up for command() and nextText(). The mutex guards those queues, the script and the close state;
 * the outbox and the echo switch are used on the io thread alone.
 */
#include "page_double.hpp"

#include <deque>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

namespace pagedouble {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using boost::system::error_code;

namespace {
// Never fails: a missing field, or one of the wrong type, keeps the Frame's default, and raw holds
// the input either way. An id above the int64 range, such as 9223372036854775808, parses as
// unsigned and so counts as missing.
Frame parseFrame(std::string raw) {
  Frame f;
  error_code ec;
  auto v = json::parse(raw, ec);
  if (!ec && v.is_object()) {
    auto& o = v.as_object();
    if (auto* id = o.if_contains("id"); id && id->is_int64()) f.id = id->as_int64();
    if (auto* c = o.if_contains("cmd"); c && c->is_string()) f.cmd = c->as_string();
    if (auto* d = o.if_contains("data"); d && d->is_string()) f.data = d->as_string();
  }
  f.raw = std::move(raw);
  return f;
}

// Empty data is left out, so id 7 with cmd "ping" becomes {"id":7,"cmd":"ping"}.
std::string encode(std::int64_t id, const std::string& cmd, const std::string& data) {
  json::object o;
  o["id"] = id;
  o["cmd"] = cmd;
  if (!data.empty()) o["data"] = data;
  return json::serialize(o);
}

// Percent-encodes each byte outside letters, digits and "-_.~": "/" is 0x2F, so it becomes %2F.
// The loop variable is unsigned because a byte above 0x7F would otherwise give a negative index
// into hex.
std::string urlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
}  // namespace

// Shared, because the coroutines below each hold a reference to it while they are suspended.
struct PageDouble::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ssl::context tlsCtx{asio::ssl::context::tls_client};
  std::unique_ptr<websocket::stream<beast::tcp_stream>> plain;
  std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Frame> texts;
  std::vector<Frame> requests;
  // Goes up for discarded requests too, so it can exceed requests.size().
  std::size_t requestTotal = 0;
  bool discard = false;
  bool echoAll = false;
  Script script = PageDouble::echo();
  int closeCode = -1;  // -1 open
  std::string closeReason;
  std::string refusal;

  // Writes are serialised through this queue on the double's thread.
  std::deque<std::pair<bool, std::string>> outbox;
  bool writing = false;

  Impl() {
    tlsCtx.set_verify_mode(asio::ssl::verify_none);
    // Started in the constructor body, once the members declared after thread, such as the mutex,
    // exist.
    thread = std::thread([this] { io.run(); });
  }

  // Runs f on the io thread and returns its result; an exception from f reaches the caller through
  // the future. Calling it on the io thread itself would block forever.
  template <class F>
  auto onThread(F f) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto fut = task->get_future();
    asio::post(io, [task] { (*task)(); });
    return fut.get();
  }

  // Beast allows one write at a time per stream, so a single loop empties the outbox, including
  // frames added while a write is pending. bytes lives in the coroutine frame, which keeps the
  // buffer valid until the write completes.
  template <class WS>
  asio::awaitable<void> writer(WS& ws) {
    auto keep = shared_from_this();
    writing = true;
    while (!outbox.empty()) {
      auto [text, bytes] = std::move(outbox.front());
      outbox.pop_front();
      ws.text(text);
      auto [ec, n] = co_await ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    writing = false;
  }

  // For the io thread only, as the outbox has no lock. Before connect() has made a stream, a frame
  // just stays in the outbox.
  void queueWrite(bool text, std::string bytes) {
    outbox.emplace_back(text, std::move(bytes));
    if (writing) return;
    if (plain) asio::co_spawn(io, writer(*plain), asio::detached);
    else if (secure) asio::co_spawn(io, writer(*secure), asio::detached);
  }

  // Waits in a coroutine of its own, so the reader goes on meanwhile. A reply delayed by 50 ms can
  // therefore be overtaken by the immediate reply to a later request.
  asio::awaitable<void> delayedWrite(Reply r) {
    auto keep = shared_from_this();
    asio::steady_timer t(io, r.delay);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    queueWrite(true, encode(r.id, "canvasOp", r.data));
  }

  void onText(std::string raw) {
    Frame f = parseFrame(std::move(raw));
    if (echoAll) {  // the same reading and writing work as an answer, for a fair reference
      queueWrite(true, encode(f.id, f.cmd, f.data));
      return;
    }
    if (f.cmd == "canvasOp") {
      std::vector<Reply> replies;
      {
        // The script runs with the mutex held, so it must not call PageDouble methods that lock
        // it, such as requestCount().
        std::lock_guard lk(mu);
        ++requestTotal;
        if (!discard) requests.push_back(f);
        replies = script(f);
      }
      cv.notify_all();
      for (auto& r : replies) {
        if (r.delay.count() == 0) queueWrite(true, encode(r.id, "canvasOp", r.data));
        else asio::co_spawn(io, delayedWrite(std::move(r)), asio::detached);
      }
      return;
    }
    std::lock_guard lk(mu);
    texts.push_back(std::move(f));
    cv.notify_all();
  }

  template <class WS>
  asio::awaitable<void> reader(WS& ws) {
    auto keep = shared_from_this();
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        std::lock_guard lk(mu);
        // A received close frame gives its code, for example 1000; a connection lost without one
        // gives 0.
        closeCode = ec == websocket::error::closed ? static_cast<int>(ws.reason().code) : 0;
        if (closeCode > 0) closeReason = ws.reason().reason.c_str();
        cv.notify_all();
        co_return;
      }
      std::string raw = beast::buffers_to_string(buf.data());
      // async_read appends to the buffer, so without this the next message would start with the
      // old one.
      buf.consume(buf.size());
      if (ws.got_text()) {
        onText(std::move(raw));
      } else {
        std::lock_guard lk(mu);
        // Binary messages join the same queue with an empty cmd, told apart by the prefix in raw.
        texts.push_back(Frame{0, "", "", "<binary>" + raw});
        cv.notify_all();
      }
    }
  }

  template <class WS>
  asio::awaitable<int> handshake(WS& ws, const ConnectOptions& o, std::string target) {
    ws.set_option(websocket::stream_base::decorator([o](websocket::request_type& req) {
      if (!o.origin.empty()) req.set(http::field::origin, o.origin);
      if (!o.headerToken.empty()) req.set(http::field::authorization, o.headerToken);
    }));
    // Zero lifts Beast's limit on message size, which would otherwise end the connection on a
    // large message.
    ws.read_message_max(0);
    websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, o.host + ":" + std::to_string(o.port), target,
                                            asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // When the server declines the upgrade, its HTTP status becomes the result and its body is
      // kept for refusalBody().
      refusal = res.body();
      co_return res.result_int();
    }
    asio::co_spawn(io, reader(ws), asio::detached);
    co_return 101;
  }

  // Returns 101 once upgraded and 0 if TCP or TLS fails. The host must be an IP address, since
  // make_address does no name lookup. Token "a b" and docid "d1" give
  // "?Authorization=a%20b&docid=d1"; a docid that is set but empty is still sent as "docid=",
  // unlike one that is not set.
  asio::awaitable<int> connect(ConnectOptions o) {
    std::string target = o.path;
    std::string q;
    if (o.token) q += "Authorization=" + urlEncode(*o.token);
    if (o.docid) q += std::string(q.empty() ? "" : "&") + "docid=" + urlEncode(*o.docid);
    if (!q.empty()) target += "?" + q;
    asio::ip::tcp::endpoint ep(asio::ip::make_address(o.host), o.port);
    if (!o.tls) {
      plain = std::make_unique<websocket::stream<beast::tcp_stream>>(io);
      auto [ec] = co_await beast::get_lowest_layer(*plain).async_connect(ep, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return 0;
      co_return co_await handshake(*plain, o, target);
    }
    secure = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(io, tlsCtx);
    auto [ec] = co_await beast::get_lowest_layer(*secure).async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return 0;
    auto [hec] = co_await secure->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                               asio::as_tuple(asio::use_awaitable));
    if (hec) co_return 0;
    co_return co_await handshake(*secure, o, target);
  }
};

PageDouble::PageDouble() : impl_(std::make_shared<Impl>()) {}

PageDouble::~PageDouble() {
  auto impl = impl_;
  asio::post(impl->io, [impl] {
    error_code ec;
    if (impl->plain) beast::get_lowest_layer(*impl->plain).socket().close(ec);
    if (impl->secure) beast::get_lowest_layer(*impl->secure).socket().close(ec);
    impl->work.reset();
  });
  impl->io.stop();
  impl->thread.join();
  // Drop the streams on this thread, after the io thread has gone.
  impl->plain.reset();
  impl->secure.reset();
}

int PageDouble::connect(const ConnectOptions& o) {
  // Blocks until the handshake is over; an exception in the coroutine, as for a malformed host, is
  // thrown again here.
  auto fut = asio::co_spawn(impl_->io, impl_->connect(o), asio::use_future);
  return fut.get();
}

std::string PageDouble::refusalBody() const {
  std::lock_guard lk(impl_->mu);
  return impl_->refusal;
}

void PageDouble::setScript(Script s) {
  std::lock_guard lk(impl_->mu);
  impl_->script = std::move(s);
}

PageDouble::Script PageDouble::echo() {
  // The empty third field is a delay of zero, which queues the reply at once.
  return [](const Frame& f) { return std::vector<Reply>{{f.id, f.data, {}}}; };
}
PageDouble::Script PageDouble::delayed(std::chrono::milliseconds d) {
  return [d](const Frame& f) { return std::vector<Reply>{{f.id, f.data, d}}; };
}
PageDouble::Script PageDouble::never() {
  return [](const Frame&) { return std::vector<Reply>{}; };
}
PageDouble::Script PageDouble::twice() {
  return [](const Frame& f) { return std::vector<Reply>{{f.id, f.data, {}}, {f.id, "second " + f.data, {}}}; };
}
// Answers under an id that was not asked: with offset 1000, request 5 is answered as 1005.
PageDouble::Script PageDouble::unknownId(std::int64_t offset) {
  return [offset](const Frame& f) { return std::vector<Reply>{{f.id + offset, f.data, {}}}; };
}

void PageDouble::setDiscardRequests(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->discard = on;
}

void PageDouble::setEchoAll(bool on) {
  // Switched on the io thread because onText reads it there without the lock.
  impl_->onThread([&] { impl_->echoAll = on; });
}

// Removes only the frame with both this cmd and this id; others stay queued for nextText(). A
// reply that arrives before the wait begins is still found, since the queue is checked first.
// canvasOp can't be awaited here, as those frames go to requests unless echoing is on.
std::optional<Frame> PageDouble::command(const std::string& cmd, std::int64_t id, std::chrono::milliseconds timeout) {
  sendText(encode(id, cmd, ""));
  std::unique_lock lk(impl_->mu);
  std::optional<Frame> out;
  impl_->cv.wait_for(lk, timeout, [&] {
    for (auto it = impl_->texts.begin(); it != impl_->texts.end(); ++it)
      if (it->cmd == cmd && it->id == id) {
        out = std::move(*it);
        impl_->texts.erase(it);
        return true;
      }
    return false;
  });
  return out;
}

// Returns once the text is queued, not once it has been written.
void PageDouble::sendText(std::string text) {
  impl_->onThread([&] { impl_->queueWrite(true, std::move(text)); });
}

void PageDouble::sendBinary(std::string bytes) {
  impl_->onThread([&] { impl_->queueWrite(false, std::move(bytes)); });
}

void PageDouble::answer(std::int64_t id, std::string data) {
  impl_->onThread([&] { impl_->queueWrite(true, encode(id, "canvasOp", data)); });
}

std::optional<Frame> PageDouble::nextText(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return !impl_->texts.empty(); })) return std::nullopt;
  Frame f = std::move(impl_->texts.front());
  impl_->texts.pop_front();
  return f;
}

// On timeout this returns whatever has arrived, so check the size. The requests are copied, not
// removed, and n counts from the first one kept.
std::vector<Frame> PageDouble::waitRequests(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
  return impl_->requests;
}

std::size_t PageDouble::requestCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requestTotal;
}

// -1 means still open when the time ran out.
int PageDouble::waitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_for(lk, timeout, [&] { return impl_->closeCode != -1; });
  return impl_->closeCode;
}

std::string PageDouble::closeReason() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closeReason;
}

// Code 0 cuts the socket without a close frame, as a lost connection would. Any other code starts
// a proper close and returns without waiting for it; waitClosed() shows the outcome.
void PageDouble::close(int code) {
  impl_->onThread([&] {
    error_code ec;
    if (code == 0) {
      if (impl_->plain) beast::get_lowest_layer(*impl_->plain).socket().close(ec);
      if (impl_->secure) beast::get_lowest_layer(*impl_->secure).socket().close(ec);
      return;
    }
    auto reason = websocket::close_reason(static_cast<websocket::close_code>(code));
    if (impl_->plain) impl_->plain->async_close(reason, [](error_code) {});
    if (impl_->secure) impl_->secure->async_close(reason, [](error_code) {});
  });
}

}  // namespace pagedouble
