/*
 * Builds the shared font state, launching the scans that fill its two maps, and gives coroutine
 * access to them under their locks. Answers written from the catalogue are kept apart behind a
 * plain mutex and handed out only for the exact write generation asked for.
 */
#include "server/context/font_state.hpp"

#include "server/utils/logging.hpp"

namespace fontdock::context {

namespace {
constexpr std::string_view kTarget = "vellox_service_core::server::context::font_state";
}

std::shared_ptr<FontState> FontState::create(const boost::asio::any_io_executor& ex, const config::Config& config) {
  auto state = std::make_shared<FontState>();
  state->config = config;
  start_initial_fonts_local(ex, config, state->fonts_local_map);
  start_initial_fonts_cache(ex, state->fonts_cache_map);
  return state;
}

boost::asio::awaitable<std::vector<utils::FontInfo>> FontState::filter_fonts_local(
    std::function<bool(const utils::FontInfo&)> predicate) const {
  std::vector<utils::FontInfo> out;
  // Held until the coroutine ends, so the predicate must not wait for this map's write lock.
  auto map = co_await fonts_local_map->read();
  for (const auto& [key, info] : *map)
    if (predicate(info)) {
      if (out.empty()) out.reserve(4);
      out.push_back(info);
    }
  co_return out;
}

std::optional<CatalogueAnswer::Entry> CatalogueAnswer::find(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  if (entry_ && entry_->generation == generation) return entry_;
  return std::nullopt;
}

void CatalogueAnswer::keep(Entry entry) {
  std::lock_guard lock(mutex_);
  // With generation 7 kept, a late 6 is dropped, while another 7 or an 8 replaces it.
  if (!entry_ || entry_->generation <= entry.generation) entry_ = std::move(entry);
}

boost::asio::awaitable<void> FontState::update_font_cache(const std::string& path) const {
  log_info(kTarget, "[update_font_cache] Updating count in font_cache_map for {}: count + 1", path);
  auto cache = co_await fonts_cache_map->write();
  auto it = cache->find(utils::PathKey(path));
  if (it == cache->end()) {
    log_warn(kTarget, "[update_font_cache] Font cache does not exist for {}", path);
    co_return;
  }
  ++it->second.count;
  // Still under the write lock, so no other update changes the map during this call.
  save_fonts_cache(*cache);
}

}  // namespace fontdock::context
