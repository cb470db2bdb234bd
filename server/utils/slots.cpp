#include "server/utils/slots.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace fontdock::utils {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A waiting coroutine; completing it resumes it on its own executor, whose
// work it keeps meanwhile, so a foreign thread never runs it.
struct Waiter {
  virtual ~Waiter() = default;
  virtual void complete(error_code ec) = 0;
};

template <class Handler>
struct WaiterOf final : Waiter {
  explicit WaiterOf(Handler h) : handler(std::move(h)), work(asio::get_associated_executor(handler)) {}
  void complete(error_code ec) override {
    asio::post(work.get_executor(), asio::append(std::move(handler), ec));
    work.reset();
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

}  // namespace

struct Slots::Queue : std::enable_shared_from_this<Queue> {
  struct Waiting {
    std::uint64_t id;
    std::uint64_t holder;
    std::unique_ptr<Waiter> waiter;
  };
  using Ready = std::vector<std::pair<std::unique_ptr<Waiter>, error_code>>;

  std::mutex m;
  std::size_t free;
  std::size_t share;
  std::list<Waiting> waiting;
  std::unordered_map<std::uint64_t, std::size_t> held;  // places by holder
  std::uint64_t next_id = 0;

  bool may_take_locked(std::uint64_t holder) const { return free > 0 && held_by_locked(holder) < share; }
  void taken_locked(std::uint64_t holder) {
    --free;
    if (holder != 0) ++held[holder];
  }
  std::size_t held_by_locked(std::uint64_t holder) const {
    auto it = held.find(holder);
    return holder == 0 || it == held.end() ? 0 : it->second;
  }
  // Free places go to the waiters whose holders hold the fewest, the first
  // come among equals, within their shares: a holder that holds none is next.
  void grant_locked(Ready& ready) {
    while (free > 0) {
      auto best = waiting.end();
      std::size_t fewest = share;
      for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        const std::size_t n = held_by_locked(it->holder);
        if (n < fewest) {
          best = it;
          fewest = n;
          if (n == 0) break;
        }
      }
      if (best == waiting.end()) return;
      taken_locked(best->holder);
      ready.emplace_back(std::move(best->waiter), error_code());
      waiting.erase(best);
    }
  }
  bool others_wait_locked(std::uint64_t holder) const {
    return std::any_of(waiting.begin(), waiting.end(),
                       [&](const Waiting& w) { return w.holder != holder && held_by_locked(w.holder) < share; });
  }
  static void deliver(Ready& ready) {
    for (auto& [w, ec] : ready) w->complete(ec);
  }

  template <class Handler>
  void enqueue(std::uint64_t holder, Handler handler) {
    Ready ready;
    {
      std::lock_guard lk(m);
      // Nobody waits for a place that a waiter may take: free places went to them.
      if (may_take_locked(holder)) {
        taken_locked(holder);
        ready.emplace_back(std::make_unique<WaiterOf<Handler>>(std::move(handler)), error_code());
      } else {
        const std::uint64_t id = ++next_id;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
          // Assigned under the mutex: nobody can grant and resume the waiter before this.
          slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
            if (auto q = weak.lock()) q->cancel(id);
          });
        waiting.push_back(Waiting{id, holder, std::make_unique<WaiterOf<Handler>>(std::move(handler))});
      }
    }
    deliver(ready);
  }

  void cancel(std::uint64_t id) {
    Ready ready;
    {
      std::lock_guard lk(m);
      auto it = std::find_if(waiting.begin(), waiting.end(), [id](const Waiting& w) { return w.id == id; });
      if (it == waiting.end()) return;  // granted meanwhile: it gets its place
      ready.emplace_back(std::move(it->waiter), asio::error::operation_aborted);
      waiting.erase(it);
    }
    deliver(ready);
  }

  void give_back(std::uint64_t holder) {
    Ready ready;
    {
      std::lock_guard lk(m);
      ++free;
      if (auto it = held.find(holder); it != held.end() && --it->second == 0) held.erase(it);
      grant_locked(ready);
    }
    deliver(ready);
  }
};

Slots::Slots(std::size_t count, std::size_t share)
    : queue_(std::make_shared<Queue>()), count_(std::max<std::size_t>(count, 1)), share_(std::max<std::size_t>(share, 1)) {
  queue_->free = count_;
  queue_->share = share_;
}

Slots::~Slots() = default;

asio::awaitable<SlotHold> Slots::take(std::uint64_t holder) {
  // Bound to a named local: g++ 12 mishandles owning temporaries inside co_await expressions.
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [queue = queue_, holder](auto handler) { queue->enqueue(holder, std::move(handler)); }, asio::use_awaitable);
  co_await std::move(wait);
  co_return SlotHold(this, holder);
}

void Slots::give_back(std::uint64_t holder) { queue_->give_back(holder); }

bool Slots::others_wait(std::uint64_t holder) const {
  std::lock_guard lk(queue_->m);
  return queue_->others_wait_locked(holder);
}

void SlotHold::release() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->give_back(holder_);
}

}  // namespace fontdock::utils
