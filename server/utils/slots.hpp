#pragma once
// A fixed number of places shared by coroutines anywhere in the process (open
// files of one kind, say). Taking one waits, in order of arrival and holding
// no thread, until one is free; the place goes back when its hold ends.
//
//   static Slots files(64);
//   auto hold = co_await files.take();
//   ... use the file; `hold` gives the place back when it goes.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <utility>

namespace fontdock::utils {

class Slots;

class SlotHold {
 public:
  SlotHold() = default;
  SlotHold(SlotHold&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
  SlotHold& operator=(SlotHold&& o) noexcept {
    if (this != &o) {
      release();
      owner_ = std::exchange(o.owner_, nullptr);
    }
    return *this;
  }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() { release(); }

  explicit operator bool() const { return owner_ != nullptr; }
  void release();

 private:
  friend class Slots;
  explicit SlotHold(Slots* owner) : owner_(owner) {}
  Slots* owner_ = nullptr;
};

class Slots {
 public:
  explicit Slots(std::size_t count);
  ~Slots();
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  boost::asio::awaitable<SlotHold> take();
  std::size_t count() const { return count_; }

 private:
  friend class SlotHold;
  void give_back();

  struct Queue;
  std::unique_ptr<Queue> queue_;
  std::size_t count_;
};

}  // namespace fontdock::utils
