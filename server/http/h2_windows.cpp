#include "server/http/h2_windows.hpp"

#include <algorithm>

namespace fontdock::http {

void ReceiveWindows::open(std::int32_t id) { windows_.try_emplace(id, 0); }

std::optional<std::int32_t> ReceiveWindows::starved(std::int32_t id) {
  auto it = windows_.find(id);
  if (it == windows_.end()) return std::nullopt;
  std::int32_t& window = it->second;
  const std::int64_t even_share = static_cast<std::int64_t>(room_.share()) / static_cast<std::int64_t>(windows_.size());
  const std::int64_t wanted = window == 0 ? sizes_.first : window > sizes_.largest / 2 ? sizes_.largest : window * 2;
  const std::int64_t grown = std::min({wanted, std::int64_t(sizes_.largest), even_share});
  if (grown <= window) return std::nullopt;
  const auto got = static_cast<std::int32_t>(room_.take_up_to(connection_, static_cast<std::size_t>(grown - window)));
  if (got == 0) return std::nullopt;
  window += got;
  held_ += got;
  return window;
}

void ReceiveWindows::close(std::int32_t id) {
  auto it = windows_.find(id);
  if (it == windows_.end()) return;
  held_ -= it->second;
  room_.give_back(connection_, static_cast<std::size_t>(it->second));
  windows_.erase(it);
}

std::int32_t ReceiveWindows::window(std::int32_t id) const {
  auto it = windows_.find(id);
  return it == windows_.end() ? 0 : it->second;
}

}  // namespace fontdock::http
