#include "server/utils/blocking.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>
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

class BlockingShare : public std::enable_shared_from_this<BlockingShare> {
 public:
  explicit BlockingShare(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

  void post(std::function<void()> job) {
    {
      std::lock_guard lk(m_);
      if (running_ >= limit_) {
        waiting_.push_back(std::move(job));
        return;
      }
      ++running_;
    }
    pool().post([self = shared_from_this(), job = std::move(job)]() mutable { self->run(std::move(job)); });
  }

 private:
  // Runs the job, then the owner's waiting ones on the same thread: the share
  // keeps its count, and no other owner's job waits behind them.
  void run(std::function<void()> job) {
    for (;;) {
      job();
      job = nullptr;
      std::lock_guard lk(m_);
      if (waiting_.empty()) {
        --running_;
        return;
      }
      job = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }

  const std::size_t limit_;
  std::mutex m_;
  std::size_t running_ = 0;
  std::deque<std::function<void()>> waiting_;
};

namespace {

// Forwards everything to the executor it wraps; only spawn_blocking looks at the share.
class ShareExecutor {
 public:
  using Inner = asio::any_io_executor;

  ShareExecutor(Inner inner, std::shared_ptr<BlockingShare> share)
      : inner_(std::move(inner)), share_(std::move(share)) {}

  template <class Property>
  auto query(const Property& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> std::enable_if_t<asio::can_require<const Inner&, Property>::value, ShareExecutor> {
    return ShareExecutor(asio::require(inner_, p), share_);
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> std::enable_if_t<asio::can_prefer<const Inner&, Property>::value, ShareExecutor> {
    return ShareExecutor(asio::prefer(inner_, p), share_);
  }
  template <class F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }

  friend bool operator==(const ShareExecutor& a, const ShareExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.share_ == b.share_;
  }
  friend bool operator!=(const ShareExecutor& a, const ShareExecutor& b) noexcept { return !(a == b); }

  BlockingShare* share() const { return share_.get(); }

 private:
  Inner inner_;
  std::shared_ptr<BlockingShare> share_;
};

}  // namespace

std::shared_ptr<BlockingShare> make_blocking_share(std::size_t limit) {
  return std::make_shared<BlockingShare>(limit);
}

asio::any_io_executor with_blocking_share(asio::any_io_executor inner, std::shared_ptr<BlockingShare> share) {
  return ShareExecutor(std::move(inner), std::move(share));
}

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
    auto ex = asio::get_associated_executor(handler);
    BlockingShare* share = nullptr;
    if constexpr (std::is_same_v<decltype(ex), asio::any_io_executor>)
      if (auto* shared = ex.template target<ShareExecutor>()) share = shared->share();
    auto work = asio::make_work_guard(ex);
    // Shared so that the pool's copyable job can carry the move-only handler.
    auto p = std::make_shared<Pending>(Pending{std::move(handler), std::move(work)});
    auto run = [job = std::move(job), p]() mutable {
      job();
      asio::post(p->work.get_executor(), std::move(p->handler));
      p->work.reset();
    };
    if (share)
      share->post(std::move(run));
    else
      pool().post(std::move(run));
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
