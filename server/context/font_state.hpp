#pragma once
// The font state: the configuration copy and the two catalogue maps, each
// behind its own reader-writer lock.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/config/config.hpp"
#include "server/context/font_cache.hpp"
#include "server/context/fonts_local.hpp"
#include "server/utils/rw_lock.hpp"

namespace fontdock::context {

struct FontState {
  config::Config config;
  SharedFontsLocalMap fonts_local_map = std::make_shared<utils::RwLock<FontsLocalMap>>();
  std::shared_ptr<utils::RwLock<FontsCacheMap>> fonts_cache_map = std::make_shared<utils::RwLock<FontsCacheMap>>();

  // Builds the state and starts the start-up scan, detached, on the executor.
  static std::shared_ptr<FontState> create(const boost::asio::any_io_executor& ex, const config::Config& config);

  // Copies of the catalogue entries the predicate accepts, taken under the read lock.
  boost::asio::awaitable<std::vector<utils::FontInfo>> filter_fonts_local(
      std::function<bool(const utils::FontInfo&)> predicate) const;

  // Adds a new upload's record to the cache under the write lock (see insert_into_cache).
  boost::asio::awaitable<void> insert_font_cache(FontCache record) const;

  // Counts one more use of a cached file and saves the cache file.
  boost::asio::awaitable<void> update_font_cache(const std::string& path) const;
};

}  // namespace fontdock::context
