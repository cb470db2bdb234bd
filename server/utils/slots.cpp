#include "server/utils/slots.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

namespace fontdock::utils {

namespace asio = boost::asio;

namespace {

// A waiting coroutine; handing it a place resumes it on its own executor,
// whose work it keeps meanwhile.
struct Waiter {
  virtual ~Waiter() = default;
  virtual void resume() = 0;
};

template <class Handler>
struct WaiterOf final : Waiter {
  explicit WaiterOf(Handler h) : handler(std::move(h)), work(asio::get_associated_executor(handler)) {}
  void resume() override {
    asio::post(work.get_executor(), std::move(handler));
    work.reset();
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

}  // namespace

struct Slots::Queue {
  std::mutex m;
  std::size_t free;
  std::deque<std::unique_ptr<Waiter>> waiting;
};

Slots::Slots(std::size_t count) : queue_(std::make_unique<Queue>()), count_(std::max<std::size_t>(count, 1)) {
  queue_->free = count_;
}

Slots::~Slots() = default;

asio::awaitable<SlotHold> Slots::take() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        auto waiter = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
        std::unique_lock lk(queue_->m);
        if (queue_->free > 0 && queue_->waiting.empty()) {
          --queue_->free;
          lk.unlock();
          waiter->resume();
        } else {
          queue_->waiting.push_back(std::move(waiter));
        }
      },
      asio::use_awaitable);
  co_return SlotHold(this);
}

// The place goes straight to the first waiter, if any.
void Slots::give_back() {
  std::unique_lock lk(queue_->m);
  if (queue_->waiting.empty()) {
    ++queue_->free;
    return;
  }
  auto next = std::move(queue_->waiting.front());
  queue_->waiting.pop_front();
  lk.unlock();
  next->resume();
}

void SlotHold::release() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->give_back();
}

}  // namespace fontdock::utils
