#pragma once
// The font state: the configuration copy and the two catalogue maps, each
// behind its own reader-writer lock.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/config/config.hpp"
#include "server/context/font_cache.hpp"
#include "server/context/fonts_local.hpp"
#include "server/utils/rw_lock.hpp"

namespace fontdock::context {

// An answer written from the catalogue, good for as long as the catalogue's
// write generation stays the one it was written at.
class CatalogueAnswer {
 public:
  struct Entry {
    std::uint64_t generation = 0;
    std::size_t files = 0;  // catalogue entries the answer was written from
    std::shared_ptr<const std::string> body;
  };
  std::optional<Entry> find(std::uint64_t generation) const;
  // Keeps the entry unless one of a later generation is kept already.
  void keep(Entry entry);

 private:
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
};

struct FontState {
  config::Config config;
  SharedFontsLocalMap fonts_local_map = std::make_shared<utils::RwLock<FontsLocalMap>>();
  std::shared_ptr<utils::RwLock<FontsCacheMap>> fonts_cache_map = std::make_shared<utils::RwLock<FontsCacheMap>>();
  // The last GET /local-fonts answer, written from fonts_local_map.
  CatalogueAnswer local_fonts_answer;

  // Builds the state and starts the start-up scan, detached, on the executor.
  static std::shared_ptr<FontState> create(const boost::asio::any_io_executor& ex, const config::Config& config);

  // Copies of the catalogue entries the predicate accepts, taken under the read lock.
  boost::asio::awaitable<std::vector<utils::FontInfo>> filter_fonts_local(
      std::function<bool(const utils::FontInfo&)> predicate) const;

  // Adds a new upload's record to the cache under the write lock (see insert_into_cache).
  boost::asio::awaitable<std::optional<std::string>> insert_font_cache(FontCache record) const;

  // Counts one more use of a cached file and saves the cache file.
  boost::asio::awaitable<void> update_font_cache(const std::string& path) const;
};

}  // namespace fontdock::context
