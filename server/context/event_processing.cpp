#include "server/context/event_processing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <sys/stat.h>

#include <optional>
#include <unordered_set>
#include <vector>

#include "server/config/config.hpp"
#include "server/context/font_state.hpp"
#include "server/context/parse_pool.hpp"
#include "server/utils/atomic_file.hpp"
#include "server/utils/blocking.hpp"
#include "server/utils/debug_form.hpp"
#include "server/utils/env.hpp"
#include "server/utils/get_font_dirs.hpp"
#include "server/utils/get_font_info.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/path_key.hpp"

namespace fontdock::context {

namespace asio = boost::asio;
using utils::dbg;

namespace {

constexpr std::string_view kTarget = "vellox_service_core::server::context::watcher_directories";

// What a batch of changes asks of the catalogue, worked out before any lock is taken.
struct EventWork {
  std::vector<std::string> fonts;  // font files to read again
  std::vector<std::string> cache_removals;
  bool cache_cleared = false;
  bool root_removed = false;
};

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

EventWork classify(const std::vector<std::string>& paths) {
  EventWork work;
  const std::string& cache_dir = utils::CACHE_FONTS_DIR->native();
  for (const auto& path : paths) {
    // Our own temporaries come and go with every save; they are no change.
    if (utils::is_temp_file_name(path.substr(path.rfind('/') + 1))) continue;
    bool program = utils::is_program_dir(path);
    if (program || utils::path_equal(path, cache_dir)) {
      if (exists(path)) continue;
      log_info(kTarget, "[WatcherDirectories] Cache or program directory removed: {}", dbg(path));
      work.cache_cleared = true;
      if (program) work.root_removed = true;
    } else if (utils::path_starts_with(path, cache_dir)) {
      if (exists(path)) continue;
      log_info(kTarget, "[WatcherDirectories] Cache font removed: {}", dbg(path));
      work.cache_removals.push_back(path);
    } else if (utils::is_font_file(path)) {
      work.fonts.push_back(path);
    }
  }
  return work;
}

// Puts what was read into the catalogue, under its write lock; `gone` are
// files that are no more.
asio::awaitable<void> update_fonts_local(FontState& font_state, const std::vector<std::string>& read,
                                         std::vector<BuildResult> results, const std::vector<std::string>& gone) {
  if (read.empty() && gone.empty()) co_return;
  log_info(kTarget, "[WatcherDirectories] Acquiring fonts_local_map write lock");
  auto map = co_await font_state.fonts_local_map->write();
  for (const auto& path : gone) {
    log_info(kTarget, "[WatcherDirectories] Removing from fonts_local_map: {}", path);
    map->erase(utils::PathKey(path));
  }
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (auto* info = std::get_if<utils::FontInfo>(&results[i])) {
      if (info->info.empty()) continue;
      log_info(kTarget, "[WatcherDirectories] Adding to fonts_local_map: {}", read[i]);
      map->insert_or_assign(utils::PathKey(read[i]), std::move(*info));
    } else {
      log_error(kTarget, "[WatcherDirectories] Invalid font file cannot be parsed / not exist: {}", read[i]);
      map->erase(utils::PathKey(read[i]));
    }
  }
  log_info(kTarget, "[WatcherDirectories] Releasing fonts_local_map write lock");
}

// What tells a changed file from the one the catalogue holds.
struct Stamp {
  std::string path;
  std::uint64_t size = 0;
  utils::SystemTime created;
  utils::SystemTime modified;
};

struct Drift {
  std::vector<std::string> gone;
  std::vector<std::string> stale;  // new or changed
};

// The catalogue's entries against the font folders, searched as the start-up
// scan searches them: the files that are gone, and those new or changed since
// they were read. An entry whose file is still there but out of the search's
// reach (too deep, or outside the font folders) stays, as events kept it.
Drift compare(const std::vector<Stamp>& known, const config::Config& config) {
  auto found = find_local_font_files(config);

  Drift drift;
  std::unordered_set<utils::PathKey> known_keys;
  known_keys.reserve(known.size());
  for (const auto& k : known) {
    known_keys.insert(utils::PathKey(k.path));
    auto meta = utils::get_file_metadata(k.path);
    if (auto* m = std::get_if<utils::FileMetadata>(&meta)) {
      if (m->size != k.size || m->modified != k.modified || m->created != k.created) drift.stale.push_back(k.path);
    } else {
      drift.gone.push_back(k.path);
    }
  }
  for (const auto& path : found)
    if (!known_keys.count(utils::PathKey(path))) drift.stale.push_back(path);
  return drift;
}

// After changes may have gone unreported: the folders are looked at again and
// the catalogue brought in line, reading only new and changed files, and
// holding the write lock only to put the results in.
asio::awaitable<void> rescan(FontState& font_state) {
  log_info(kTarget, "[WatcherDirectories] Changes may have been missed, looking through the watched folders");
  std::vector<Stamp> known;
  {
    auto map = co_await font_state.fonts_local_map->read();
    known.reserve(map->size());
    for (const auto& [key, info] : *map) known.push_back({key.text(), info.size, info.created, info.modified});
  }
  auto look = [&] { return compare(known, font_state.config); };
  Drift drift = co_await utils::spawn_blocking(look);
  log_info(kTarget, "[WatcherDirectories] Folders looked through: {} new or changed, {} gone", drift.stale.size(),
           drift.gone.size());
  auto results = co_await read_font_files(drift.stale);
  co_await update_fonts_local(font_state, drift.stale, std::move(results), drift.gone);
}

// One batch of changes, start to end; true when the loop must stop.
asio::awaitable<bool> process_event(WatchEvent event, FontState& font_state, utils::ExitSender& exit_signal) {
  // Missed changes may include the data root's or the cache folder's removal,
  // and that of any upload: each is looked at as if its change was reported.
  if (event.must_scan) {
    event.paths.push_back(utils::ROOT_PATH->native());
    event.paths.push_back(utils::CACHE_FONTS_DIR->native());
    auto cache = co_await font_state.fonts_cache_map->read();
    for (const auto& [key, record] : *cache) event.paths.push_back(key.text());
  }
  auto examine = [paths = std::move(event.paths)] { return classify(paths); };
  EventWork work = co_await on_parse_pool(std::move(examine));

  if (work.root_removed) {
    log_info(kTarget, "[WatcherDirectories] Program directory removed, sending exit signal");
    try {
      co_await exit_signal.send();
    } catch (...) {
      // nobody listens any more; the loop ends all the same
    }
    co_return true;
  }

  // Files are read and parsed on the parse pool, holding no lock.
  auto results = co_await read_font_files(work.fonts);
  co_await update_fonts_local(font_state, work.fonts, std::move(results), {});

  if (work.cache_cleared || !work.cache_removals.empty()) {
    log_info(kTarget, "[WatcherDirectories] Acquiring fonts_cache_map write lock");
    auto cache = co_await font_state.fonts_cache_map->write();
    if (work.cache_cleared) {
      log_info(kTarget, "[WatcherDirectories] Clearing fonts_cache_map");
      cache->clear();
    } else {
      for (const auto& path : work.cache_removals) {
        log_info(kTarget, "[WatcherDirectories] Removing from fonts_cache_map: {}", path);
        cache->erase(utils::PathKey(path));
      }
    }
    log_info(kTarget, "[WatcherDirectories] Releasing fonts_cache_map write lock");
  }

  if (event.must_scan) co_await rescan(font_state);
  co_return false;
}

// The changes waiting now, as one batch: each path once, so a file changed
// many times while the loop was held up is read once.
WatchEvent gather(WatchEvent first, WatchEventReceiver& receiver) {
  WatchEvent batch;
  std::unordered_set<std::string> seen;
  auto take = [&](WatchEvent& ev) {
    batch.must_scan = batch.must_scan || ev.must_scan;
    for (auto& p : ev.paths)
      if (seen.insert(p).second) batch.paths.push_back(std::move(p));
  };
  take(first);
  // Bounded, so that a steady stream of changes still gets its batches done.
  while (batch.paths.size() < kWatchBacklogPaths)
    if (auto more = receiver.try_receive())
      take(*more);
    else
      break;
  return batch;
}

}  // namespace

asio::awaitable<void> event_processing_loop(WatchEventReceiver receiver,
                                            std::shared_ptr<FontState> font_state,
                                            utils::ExitSender exit_signal) {
  log_info(kTarget, "[WatcherDirectories] Starting event processing loop");
  while (auto event = co_await receiver.receive()) {
    // One event that fails, for whatever reason, must not stop the catalogue
    // from following later changes or the service from ending with its root.
    bool stop = false;
    try {
      stop = co_await process_event(gather(std::move(*event), receiver), *font_state, exit_signal);
    } catch (const std::exception& e) {
      log_error(kTarget, "[WatcherDirectories] Failed to process event: {}", e.what());
    } catch (...) {
      log_error(kTarget, "[WatcherDirectories] Failed to process event: unknown error");
    }
    if (stop) break;
  }
  // Later events are dropped instead of waiting for a reader that is gone.
  receiver.close();
}

std::shared_ptr<utils::RwLock<WatcherDirectories>> new_watcher_directories(
    const asio::any_io_executor& ex, std::shared_ptr<FontState> font_state, utils::ExitSender exit_signal) {
  auto watcher = std::make_shared<utils::RwLock<WatcherDirectories>>(ex);
  auto receiver = watcher->get_mut().take_receiver();
  asio::co_spawn(ex, event_processing_loop(std::move(*receiver), std::move(font_state), std::move(exit_signal)),
                 asio::detached);
  return watcher;
}

}  // namespace fontdock::context
