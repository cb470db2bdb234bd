#include "server/context/event_processing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <sys/stat.h>

#include <optional>
#include <unordered_map>
#include <vector>

#include "server/context/font_state.hpp"
#include "server/context/parse_pool.hpp"
#include "server/utils/atomic_file.hpp"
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

// What one event asks of the catalogue, worked out before any lock is taken.
struct EventWork {
  std::unordered_map<utils::PathKey, std::optional<utils::FontInfo>> pending;  // empty: a failure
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
      auto built = utils::build_font_info(path);
      if (auto* info = std::get_if<utils::FontInfo>(&built))
        work.pending.insert_or_assign(utils::PathKey(path), std::move(*info));
      else
        work.pending.insert_or_assign(utils::PathKey(path), std::nullopt);
    }
  }
  return work;
}

}  // namespace

namespace {

// One event, start to end; true when the loop must stop.
asio::awaitable<bool> process_event(WatchEvent event, FontState& font_state, utils::ExitSender& exit_signal) {
  // Files are read and parsed on the parse pool, holding no lock.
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

  if (!work.pending.empty()) {
    log_info(kTarget, "[WatcherDirectories] Acquiring fonts_local_map write lock");
    auto map = co_await font_state.fonts_local_map->write();
    for (auto& [key, result] : work.pending) {
      if (!result) {
        log_error(kTarget, "[WatcherDirectories] Invalid font file cannot be parsed / not exist: {}", key.text());
        map->erase(key);
      } else if (!result->info.empty()) {
        log_info(kTarget, "[WatcherDirectories] Adding to fonts_local_map: {}", key.text());
        map->insert_or_assign(key, std::move(*result));
      }
    }
    log_info(kTarget, "[WatcherDirectories] Releasing fonts_local_map write lock");
  }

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
  co_return false;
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
      stop = co_await process_event(std::move(*event), *font_state, exit_signal);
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
