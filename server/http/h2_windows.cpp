#include "server/http/h2_windows.hpp"

#include <algorithm>

namespace fontdock::http {

void ReceiveWindows::open(std::int32_t id) { windows_.try_emplace(id, sizes_.initial); }

std::optional<std::int32_t> ReceiveWindows::starved(std::int32_t id) {
  auto it = windows_.find(id);
  if (it == windows_.end()) return std::nullopt;
  std::int32_t& window = it->second;
  const std::int32_t even_share = sizes_.room / static_cast<std::int32_t>(windows_.size());
  const std::int32_t grown = std::min({window > sizes_.largest / 2 ? sizes_.largest : window * 2, sizes_.largest,
                                       sizes_.initial + even_share, window + room_left()});
  if (grown <= window) return std::nullopt;
  lent_ += grown - window;
  window = grown;
  return window;
}

void ReceiveWindows::close(std::int32_t id) {
  auto it = windows_.find(id);
  if (it == windows_.end()) return;
  lent_ -= it->second - sizes_.initial;
  windows_.erase(it);
}

std::int32_t ReceiveWindows::window(std::int32_t id) const {
  auto it = windows_.find(id);
  return it == windows_.end() ? 0 : it->second;
}

}  // namespace fontdock::http
