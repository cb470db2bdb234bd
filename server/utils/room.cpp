/*
 * Counts what is taken, in total and by holder, under one mutex, so that used_ stays the sum of
 * held_. An Allowance spends its own part first and turns to the Room only for the rest.
 */
#include "server/utils/room.hpp"

#include <algorithm>

namespace fontdock::utils {

std::size_t Room::available_locked(std::uint64_t holder) const {
  auto it = held_.find(holder);
  const std::size_t held = it == held_.end() ? 0 : it->second;
  // With 100 in total, 90 used, a share of 40 and 35 held, this is min(10, 5) = 5.
  return std::min(total_ - used_, share_ - std::min(share_, held));
}

bool Room::take(std::uint64_t holder, std::size_t n) {
  std::lock_guard lk(m_);
  if (available_locked(holder) < n) return false;
  used_ += n;
  held_[holder] += n;
  return true;
}

std::size_t Room::take_up_to(std::uint64_t holder, std::size_t n) {
  std::lock_guard lk(m_);
  n = std::min(n, available_locked(holder));
  if (n > 0) {
    used_ += n;
    held_[holder] += n;
  }
  return n;
}

void Room::give_back(std::uint64_t holder, std::size_t n) {
  if (n == 0) return;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(m_);
    auto it = held_.find(holder);
    if (it == held_.end()) return;
    n = std::min(n, it->second);
    used_ -= n;
    if ((it->second -= n) == 0) held_.erase(it);
    wake.swap(waiting_);
  }
  // Run after the mutex is released, since a wake that calls back into this Room would otherwise
  // deadlock. Every waiter is woken, so one may still find nothing and have to ask again.
  for (auto& w : wake) w();
}

bool Room::call_when_back(std::uint64_t holder, std::function<void()> wake) {
  std::lock_guard lk(m_);
  // Checked under the mutex that give_back takes, so nothing can come back unnoticed between the
  // check and the queueing.
  if (available_locked(holder) > 0) return false;
  waiting_.push_back(std::move(wake));
  return true;
}

std::size_t Room::used() const {
  std::lock_guard lk(m_);
  return used_;
}

bool Allowance::take(std::size_t n) {
  // With 6 of its own left, n = 9 asks the room for 3.
  const std::size_t beyond = n - std::min(n, own_left());
  if (beyond > 0 && !room_.take(holder_, beyond)) return false;
  from_room_ += beyond;
  held_ += n;
  return true;
}

std::size_t Allowance::take_up_to(std::size_t n) {
  const std::size_t own = std::min(n, own_left());
  const std::size_t shared = n > own ? room_.take_up_to(holder_, n - own) : 0;
  from_room_ += shared;
  held_ += own + shared;
  return own + shared;
}

void Allowance::give_back(std::size_t n) {
  // Holding 13, of which 3 from the room, giving back 5 returns those 3 and frees 2 of its own.
  const std::size_t shared = std::min(n, from_room_);
  room_.give_back(holder_, shared);
  from_room_ -= shared;
  held_ -= n;
}

}  // namespace fontdock::utils
