#pragma once
// Fair asynchronous reader-writer lock for Asio coroutines.
//
// Waiters are served strictly in arrival order: a queued writer holds back
// every reader that asks after it, so a stream of readers cannot starve it.
// Waiting suspends the coroutine, never the thread. A wait may be cancelled
// (per-operation cancellation, e.g. awaitable operators or a cancelled
// co_spawn); the waiter then leaves the queue and co_await throws
// operation_aborted. A grant whose handler is destroyed unrun (executor shut
// down) is given back, so the lock is never leaked.
//
//   RwLock<WhiteList> list{...};
//   { auto g = co_await list.read();  use(*g); }   // shared
//   { auto g = co_await list.write(); g->x = 1; }  // exclusive
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace fontdock::utils {

namespace detail {
struct RwState;
}

// Ownership of one shared or exclusive hold; released on destruction.
class LockHold {
 public:
  LockHold() = default;
  LockHold(LockHold&& o) noexcept : state_(std::move(o.state_)), exclusive_(o.exclusive_) {}
  LockHold& operator=(LockHold&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      exclusive_ = o.exclusive_;
    }
    return *this;
  }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  ~LockHold() { release(); }

  // Gives the hold back now (the destructor then does nothing).
  void release() noexcept;
  bool owns() const noexcept { return state_ != nullptr; }
  bool exclusive() const noexcept { return exclusive_; }

 private:
  friend struct detail::RwState;
  friend class RwMutex;
  LockHold(std::shared_ptr<detail::RwState> s, bool exclusive) : state_(std::move(s)), exclusive_(exclusive) {}
  std::shared_ptr<detail::RwState> state_;
  bool exclusive_ = false;
};

// The lock without data; RwLock<T> wraps it around a value.
class RwMutex {
 public:
  RwMutex();
  RwMutex(const RwMutex&) = delete;
  RwMutex& operator=(const RwMutex&) = delete;

  boost::asio::awaitable<LockHold> lock_shared();
  boost::asio::awaitable<LockHold> lock();
  // Succeed only when the hold can be granted at once without overtaking a waiter.
  std::optional<LockHold> try_lock_shared();
  std::optional<LockHold> try_lock();

  // Snapshot for tests and diagnostics: active readers, writer held, queued waiters.
  struct Status {
    std::size_t readers = 0;
    bool writer = false;
    std::size_t waiting = 0;
  };
  Status status() const;

 private:
  std::shared_ptr<detail::RwState> state_;
};

template <class T>
class ReadGuard {
 public:
  ReadGuard(LockHold h, const T* v) : hold_(std::move(h)), value_(v) {}
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }
  const T& get() const { return *value_; }

 private:
  LockHold hold_;
  const T* value_;
};

template <class T>
class WriteGuard {
 public:
  WriteGuard(LockHold h, T* v) : hold_(std::move(h)), value_(v) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  T& get() const { return *value_; }

 private:
  LockHold hold_;
  T* value_;
};

template <class T>
class RwLock {
 public:
  template <class... A>
  explicit RwLock(A&&... args) : value_(std::forward<A>(args)...) {}

  boost::asio::awaitable<ReadGuard<T>> read() {
    co_return ReadGuard<T>(co_await mutex_.lock_shared(), &value_);
  }
  boost::asio::awaitable<WriteGuard<T>> write() {
    auto hold = co_await mutex_.lock();
    writes_.fetch_add(1, std::memory_order_relaxed);
    co_return WriteGuard<T>(std::move(hold), &value_);
  }
  std::optional<ReadGuard<T>> try_read() {
    if (auto h = mutex_.try_lock_shared()) return ReadGuard<T>(std::move(*h), &value_);
    return std::nullopt;
  }
  std::optional<WriteGuard<T>> try_write() {
    if (auto h = mutex_.try_lock()) {
      writes_.fetch_add(1, std::memory_order_relaxed);
      return WriteGuard<T>(std::move(*h), &value_);
    }
    return std::nullopt;
  }
  // Direct access for the single owner before the lock is shared.
  T& get_mut() {
    writes_.fetch_add(1, std::memory_order_relaxed);
    return value_;
  }
  // Moves on with every write hold granted, so a reader holding the lock can
  // tell whether the value may have changed since it last looked.
  std::uint64_t generation() const { return writes_.load(std::memory_order_relaxed); }
  RwMutex& mutex() { return mutex_; }

 private:
  RwMutex mutex_;
  T value_;
  std::atomic<std::uint64_t> writes_{0};
};

}  // namespace fontdock::utils
