#include "server/utils/blocking.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace fontdock::utils {
namespace {

class BlockingPool {
 public:
  void post(std::function<void()> job) {
    std::lock_guard lk(m_);
    jobs_.push_back(std::move(job));
    if (idle_ > jobs_.size() - 1 || threads_.size() >= kMaxBlockingThreads) {
      cv_.notify_one();
      return;
    }
    threads_.emplace_back([this] { work(); });
  }

  void shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(m_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
    std::lock_guard lk(m_);
    stopping_ = false;
  }

 private:
  void work() {
    std::unique_lock lk(m_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping and drained
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      job = nullptr;
      lk.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Never destroyed: detached work may still reach it while the process exits.
BlockingPool& pool() {
  static BlockingPool* p = new BlockingPool;
  return *p;
}

}  // namespace

void post_blocking(std::function<void()> f) { pool().post(std::move(f)); }

void shutdown_blocking_pool() { pool().shutdown(); }

namespace detail {

namespace {
struct HopInitiation {
  std::function<void()> job;
  template <class Handler>
  void operator()(Handler handler) {
    // The handler's executor keeps outstanding work until the result is posted
    // back, so its io_context cannot run out of work and go while the job runs.
    struct Pending {
      Handler handler;
      asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    };
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    // Shared so that the pool's copyable job can carry the move-only handler.
    auto p = std::make_shared<Pending>(Pending{std::move(handler), std::move(work)});
    pool().post([job = std::move(job), p]() mutable {
      job();
      asio::post(p->work.get_executor(), std::move(p->handler));
      p->work.reset();
    });
  }
};
}  // namespace

// Not a coroutine: keeps owning lambdas out of co_await expressions (g++ 12
// destroys such temporaries twice).
asio::awaitable<void> hop_blocking(std::function<void()> job) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(HopInitiation{std::move(job)},
                                                                      asio::use_awaitable);
}

}  // namespace detail
}  // namespace fontdock::utils
