/*
 * Keeps the receive window of each open stream and takes every increase out of held_, so that the
 * two always move together. want grows a window or puts the stream in line, grant_waiting serves
 * that line from the front, and close gives the bytes back.
 */
#include "server/http/h2_windows.hpp"

#include <algorithm>

namespace fontdock::http {

void ReceiveWindows::close(std::int32_t id) {
  auto it = windows_.find(id);
  if (it == windows_.end()) return;
  held_.give_back(static_cast<std::size_t>(it->second));
  windows_.erase(it);
  // The id may remain in line_; grant_waiting skips it there because waiting_ no longer holds it.
  waiting_.erase(id);
}

std::optional<std::int32_t> ReceiveWindows::want(std::int32_t id) {
  if (!windows_.contains(id)) return std::nullopt;
  auto grown = acknowledged_ ? grow(id) : std::nullopt;
  if (!grown && window(id) == 0 && waiting_.insert(id).second) line_.push_back(id);
  return grown;
}

bool ReceiveWindows::grant_waiting(const std::function<bool(std::int32_t)>& still_wants,
                                   const std::function<void(std::int32_t, std::int32_t)>& granted) {
  if (!acknowledged_) return true;
  for (; !line_.empty(); line_.pop_front()) {
    const std::int32_t id = line_.front();
    if (waiting_.contains(id) && still_wants(id)) {
      // Returning false skips the pop, so a stream that got nothing stays in front for the next
      // call.
      if (auto grown = grow(id))
        granted(id, *grown);
      else if (window(id) == 0)
        return false;
    }
    waiting_.erase(id);
  }
  return true;
}

std::optional<std::int32_t> ReceiveWindows::grow(std::int32_t id) {
  std::int32_t& window = windows_.at(id);
  const std::int64_t even_share = bound() / static_cast<std::int64_t>(windows_.size());
  const std::int64_t largest = sizes_.largest;
  // With first 10 and largest 100, a window can go 10, 20, 40, 80, 100; testing against half of
  // largest also keeps the doubling from overflowing.
  const std::int64_t wanted = window == 0 ? sizes_.first : window > largest / 2 ? largest : window * 2;
  const std::int64_t grown = std::min({wanted, largest, even_share});
  if (grown <= window) return std::nullopt;
  const auto got = static_cast<std::int32_t>(held_.take_up_to(static_cast<std::size_t>(grown - window)));
  if (got == 0) return std::nullopt;
  window += got;
  return window;
}

std::int32_t ReceiveWindows::window(std::int32_t id) const {
  auto it = windows_.find(id);
  return it == windows_.end() ? 0 : it->second;
}

}  // namespace fontdock::http
