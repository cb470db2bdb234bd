#pragma once
// Bytes of memory that holders across the process (connections, say) share,
// none taking more than its own share: what one holder keeps can never leave
// the others without. A holder that finds none left may ask to be called once
// some comes back.
//
//   static Room buffers(4 << 20, 1 << 20);
//   if (buffers.take(connection, n)) { ... buffers.give_back(connection, n); }
//
// A holder that also has some of its own, which no other can use up, counts
// what it holds with an Allowance.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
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

// What one holder takes: out of `own` of its own first, then out of the room,
// up to its share there; what it gives back goes to the room first. So it can
// always take its own, however much the other holders have of the room.
// Not locked: its holder keeps it to one thread, or locks it.
//
//   Allowance headers(room, connection, 64 << 10);
//   if (headers.take(n)) { ... headers.give_back(n); }
class Allowance {
 public:
  Allowance(Room& room, std::uint64_t holder, std::size_t own) : room_(room), holder_(holder), own_(own) {}
  ~Allowance() { room_.give_back(holder_, from_room_); }
  Allowance(const Allowance&) = delete;
  Allowance& operator=(const Allowance&) = delete;

  // Takes `n`, or nothing when the room has too few.
  bool take(std::size_t n);
  // Takes as much of `n` as there is; how much it took.
  std::size_t take_up_to(std::size_t n);
  void give_back(std::size_t n);
  // Calls `wake` once, on no particular thread, after the room has some back;
  // false (and no call) when it has some already.
  bool call_when_back(std::function<void()> wake) { return room_.call_when_back(holder_, std::move(wake)); }

  // What it holds, of its own and of the room.
  std::size_t held() const { return held_; }
  // The most it may hold.
  std::size_t bound() const { return own_ + room_.share(); }

 private:
  std::size_t own_left() const { return own_ - (held_ - from_room_); }

  Room& room_;
  const std::uint64_t holder_;
  const std::size_t own_;
  std::size_t held_ = 0;
  std::size_t from_room_ = 0;  // of which out of the room
};

}  // namespace fontdock::utils
