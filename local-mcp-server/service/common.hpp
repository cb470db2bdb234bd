#pragma once
// Shared pieces of the bridge service: the one io_context, the page message and origins.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

namespace mcpbridge {

namespace asio = boost::asio;

// The whole service runs its tasks on this context, on one thread.
asio::io_context& ioContext();

// One WebSocket text frame between bridge and page.
struct Message {
  std::int64_t id = 0;
  std::string cmd;
  std::string data;  // left out of the JSON when empty
};

std::string encodeMessage(const Message& m);
// Keys match regardless of case, unknown keys are ignored; a value of the wrong type
// makes the whole text unreadable.
std::optional<Message> decodeMessage(std::string_view text);

// Origins of the design application allowed to open the page connection (build setting).
const std::vector<std::string>& AllowedOrigins();
bool isAllowedOrigin(std::string_view origin);

// The answer a caller gets when no page holds the document.
inline constexpr std::string_view NoOnlinePageAnswer =
    R"({"success": false, "message": "no online vx canvas."})";

// Microseconds since the Unix epoch.
std::int64_t nowMicros();

// A waiting point for coroutines on the single thread: wait() suspends until notifyAll().
class Notifier {
 public:
  explicit Notifier(asio::any_io_executor ex) : timer_(ex, std::chrono::steady_clock::time_point::max()) {}
  asio::awaitable<void> wait() {
    boost::system::error_code ec;
    ++waiters_;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    --waiters_;
  }
  void notifyAll() {
    if (waiters_ > 0) timer_.cancel();
  }
  asio::any_io_executor executor() { return timer_.get_executor(); }

 private:
  asio::steady_timer timer_;
  int waiters_ = 0;
};

// Bounded FIFO shared by tasks on the one thread. push waits for room; a closed queue
// drops what is pushed and releases every waiter; pop drains what was queued before
// the close, then gives nullopt.
template <class T>
class AsyncQueue {
 public:
  AsyncQueue(asio::any_io_executor ex, std::size_t capacity)
      : capacity_(capacity), notEmpty_(ex), notFull_(ex) {}

  // Queues without waiting when there is room; false when full (v is left as it was).
  bool tryPush(T& v) {
    if (closed_) return true;  // dropped, as push would
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    notEmpty_.notifyAll();
    return true;
  }
  asio::awaitable<bool> push(T v) {
    while (!closed_ && items_.size() >= capacity_) co_await notFull_.wait();
    if (closed_) co_return false;
    items_.push_back(std::move(v));
    notEmpty_.notifyAll();
    co_return true;
  }
  asio::awaitable<std::optional<T>> pop() {
    while (items_.empty() && !closed_) co_await notEmpty_.wait();
    if (items_.empty()) co_return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    notFull_.notifyAll();
    co_return v;
  }
  void close() {
    if (closed_) return;
    closed_ = true;
    notEmpty_.notifyAll();
    notFull_.notifyAll();
  }
  bool closed() const { return closed_; }
  asio::any_io_executor executor() { return notEmpty_.executor(); }
  std::size_t size() const { return items_.size(); }

 private:
  std::size_t capacity_;
  bool closed_ = false;
  std::deque<T> items_;
  Notifier notEmpty_;
  Notifier notFull_;
};

// Local date and time as "YYYY-MM-DD hh:mm:ss".
std::string localNow();

}  // namespace mcpbridge
