#include "server/utils/rw_lock.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <vector>

namespace asio = boost::asio;
using boost::system::error_code;

namespace fontdock::utils {
namespace detail {

// A waiter's completion, type-erased; completing posts to the waiter's own executor.
struct LockCompletion {
  virtual ~LockCompletion() = default;
  virtual void post(error_code ec, LockHold hold) = 0;
};
// Like Asio's own operations, a waiter counts as outstanding work of its
// executor until its completion is posted, so a foreign thread never posts into
// an io_context that has already run out of work and gone.
template <class H>
struct LockCompletionImpl final : LockCompletion {
  explicit LockCompletionImpl(H h) : handler(std::move(h)), work(asio::get_associated_executor(handler)) {}
  void post(error_code ec, LockHold hold) override {
    asio::post(work.get_executor(), asio::append(std::move(handler), ec, std::move(hold)));
    work.reset();
  }
  H handler;
  asio::executor_work_guard<asio::associated_executor_t<H>> work;
};
using LockHandler = std::unique_ptr<LockCompletion>;

struct RwState : std::enable_shared_from_this<RwState> {
  struct Waiter {
    bool exclusive;
    std::uint64_t id;
    LockHandler handler;
  };
  struct Ready {
    LockHandler handler;
    LockHold hold;
    error_code ec;
  };

  mutable std::mutex m;
  std::size_t readers = 0;
  bool writer = false;
  std::deque<Waiter> queue;
  std::uint64_t next_id = 1;

  // Hands out holds to the front of the queue, in order, as far as they fit.
  void grant_locked(std::vector<Ready>& out) {
    while (!queue.empty()) {
      Waiter& w = queue.front();
      if (w.exclusive) {
        if (writer || readers != 0) break;
        writer = true;
      } else {
        if (writer) break;
        ++readers;
      }
      out.push_back(Ready{std::move(w.handler), LockHold(shared_from_this(), w.exclusive), {}});
      queue.pop_front();
    }
  }

  // Completes outside the mutex, always through the waiter's own executor.
  static void deliver(std::vector<Ready>& ready) {
    for (Ready& r : ready) {
      r.handler->post(r.ec, std::move(r.hold));
    }
  }

  void release(bool exclusive) noexcept {
    std::vector<Ready> ready;
    {
      std::lock_guard lk(m);
      if (exclusive)
        writer = false;
      else
        --readers;
      grant_locked(ready);
    }
    deliver(ready);
  }

  bool try_acquire_locked(bool exclusive) {
    if (!queue.empty() || writer) return false;
    if (exclusive) {
      if (readers != 0) return false;
      writer = true;
    } else {
      ++readers;
    }
    return true;
  }

  template <class H>
  void enqueue(bool exclusive, H handler) {
    std::vector<Ready> ready;
    {
      std::lock_guard lk(m);
      if (try_acquire_locked(exclusive)) {
        ready.push_back(Ready{std::make_unique<LockCompletionImpl<H>>(std::move(handler)),
                              LockHold(shared_from_this(), exclusive), {}});
      } else {
        std::uint64_t id = next_id++;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // Assigned under the mutex: nobody can grant and resume the waiter before this.
          slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
            if (auto s = weak.lock()) s->cancel(id);
          });
        }
        queue.push_back(Waiter{exclusive, id, std::make_unique<LockCompletionImpl<H>>(std::move(handler))});
      }
    }
    deliver(ready);
  }

  void cancel(std::uint64_t id) {
    std::vector<Ready> ready;
    {
      std::lock_guard lk(m);
      for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (it->id != id) continue;
        ready.push_back(Ready{std::move(it->handler), LockHold(), asio::error::operation_aborted});
        queue.erase(it);
        // A writer that leaves the front may let the readers behind it in.
        grant_locked(ready);
        break;
      }
    }
    deliver(ready);
  }
};

namespace {
struct AcquireInitiation {
  std::shared_ptr<RwState> state;
  bool exclusive;
  template <class Handler>
  void operator()(Handler handler) {
    state->enqueue(exclusive, std::move(handler));
  }
};

// Not a coroutine itself: g++ 12 destroys captures of temporaries inside
// co_await expressions twice, so no lambda with owning captures goes there.
asio::awaitable<LockHold> async_acquire(std::shared_ptr<RwState> s, bool exclusive) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, LockHold)>(
      AcquireInitiation{std::move(s), exclusive}, asio::use_awaitable);
}
}  // namespace

}  // namespace detail

void LockHold::release() noexcept {
  if (auto s = std::move(state_)) {
    state_.reset();
    s->release(exclusive_);
  }
}

RwMutex::RwMutex() : state_(std::make_shared<detail::RwState>()) {}

asio::awaitable<LockHold> RwMutex::lock_shared() {
  if (auto h = try_lock_shared()) co_return std::move(*h);
  auto op = detail::async_acquire(state_, false);
  co_return co_await std::move(op);
}

asio::awaitable<LockHold> RwMutex::lock() {
  if (auto h = try_lock()) co_return std::move(*h);
  auto op = detail::async_acquire(state_, true);
  co_return co_await std::move(op);
}

std::optional<LockHold> RwMutex::try_lock_shared() {
  std::lock_guard lk(state_->m);
  if (!state_->try_acquire_locked(false)) return std::nullopt;
  return LockHold(state_, false);
}

std::optional<LockHold> RwMutex::try_lock() {
  std::lock_guard lk(state_->m);
  if (!state_->try_acquire_locked(true)) return std::nullopt;
  return LockHold(state_, true);
}

RwMutex::Status RwMutex::status() const {
  std::lock_guard lk(state_->m);
  return Status{state_->readers, state_->writer, state_->queue.size()};
}

}  // namespace fontdock::utils
