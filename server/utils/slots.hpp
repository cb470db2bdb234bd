#pragma once
// A fixed number of places shared by coroutines anywhere in the process (open
// files of one kind, say). Taking one waits, holding no thread, until one is
// free; the place goes back when its hold ends. Takers are counted under
// their holders (a connection, say): a free place goes to a taker whose
// holder holds the fewest, in order of arrival among equals, so that however
// many takers one holder has, another's waits for no more than the next
// place to come back. A holder may be kept to a share of the places: its
// takers beyond it wait while those of other holders go first.
//
//   static Slots files(64, 32);
//   auto hold = co_await files.take(connection);
//   ... use the file; `hold` gives the place back when it goes.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace fontdock::utils {

class Slots;

class SlotHold {
 public:
  SlotHold() = default;
  SlotHold(SlotHold&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), holder_(o.holder_) {}
  SlotHold& operator=(SlotHold&& o) noexcept {
    if (this != &o) {
      release();
      owner_ = std::exchange(o.owner_, nullptr);
      holder_ = o.holder_;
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
  SlotHold(Slots* owner, std::uint64_t holder) : owner_(owner), holder_(holder) {}
  Slots* owner_ = nullptr;
  std::uint64_t holder_ = 0;
};

class Slots {
 public:
  // `count` places, of which one holder holds at most `share` at once.
  explicit Slots(std::size_t count, std::size_t share = std::size_t(-1));
  ~Slots();
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Waits for a place for `holder` (0: counted against no share). A cancelled
  // wait (the caller's cancellation slot) throws operation_aborted.
  boost::asio::awaitable<SlotHold> take(std::uint64_t holder = 0);
  // Takers of holders other than `holder` wait, and would get a place back.
  bool others_wait(std::uint64_t holder) const;
  std::size_t count() const { return count_; }
  std::size_t share() const { return share_; }

 private:
  friend class SlotHold;
  void give_back(std::uint64_t holder);

  struct Queue;
  std::shared_ptr<Queue> queue_;
  std::size_t count_;
  std::size_t share_;
};

}  // namespace fontdock::utils
