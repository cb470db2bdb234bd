#pragma once
// Bytes of memory that holders across the process (connections, say) share,
// none taking more than its own share: what one holder keeps can never leave
// the others without. A holder that finds none left may ask to be called once
// some comes back.
//
//   static Room buffers(4 << 20, 1 << 20);
//   if (buffers.take(connection, n)) { ... buffers.give_back(connection, n); }
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace fontdock::utils {

class Room {
 public:
  Room(std::size_t total, std::size_t share) : total_(total), share_(share) {}
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // Takes `n` bytes for `holder`, or nothing when they are not all there.
  bool take(std::uint64_t holder, std::size_t n);
  // Takes as much of `n` bytes as there is for `holder`; how much it took.
  std::size_t take_up_to(std::uint64_t holder, std::size_t n);
  void give_back(std::uint64_t holder, std::size_t n);

  // Calls `wake` once, from whichever thread gives bytes back next, unless
  // `holder` could take some right now: then false, and `wake` is dropped.
  bool call_when_back(std::uint64_t holder, std::function<void()> wake);

  std::size_t total() const { return total_; }
  std::size_t share() const { return share_; }
  std::size_t used() const;

 private:
  std::size_t available_locked(std::uint64_t holder) const;

  mutable std::mutex m_;
  const std::size_t total_;
  const std::size_t share_;
  std::size_t used_ = 0;
  std::unordered_map<std::uint64_t, std::size_t> held_;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace fontdock::utils
