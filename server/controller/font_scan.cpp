/*
 * Works on two pieces of shared state in the context, the local-fonts map and the folder watcher,
 * and keeps none of its own. Each function takes at most one of their locks and gives it up on
 * return, so no step holds both. Searching and parsing font files runs on the parse pool with no
 * lock held. A refresh reads first, then inserts, then watches anew.
 */
#include "server/controller/font_scan.hpp"

#include <sys/stat.h>

#include "server/context/font_state.hpp"
#include "server/context/mod.hpp"
#include "server/context/parse_pool.hpp"
#include "server/context/watcher_directories.hpp"
#include "server/utils/blocking.hpp"
#include "server/utils/get_font_dirs.hpp"
#include "server/utils/logging.hpp"

namespace fontdock::controller {

http::awaitable<bool> folders_watched(context::Context& ctx, const std::vector<std::string>& dirs, RouteLog log) {
  bool watched = true;
  log_info(log.target, "[{}] Acquiring watcher read lock to check watching status", log.name);
  auto watcher = co_await ctx.watcher_directories->read();
  for (const auto& dir : dirs) {
    struct stat st;
    // A folder that stat cannot reach is passed over and cannot turn the answer to false. With no
    // reachable folder, or an empty list, the answer stays true and the ifonts route does no scan.
    if (::stat(dir.c_str(), &st) != 0) continue;
    if (!watcher->is_watching(dir)) {
      watched = false;
      break;
    }
  }
  log_info(log.target, "[{}] Releasing watcher read lock", log.name);
  co_return watched;
}

http::awaitable<FontInfoMap> read_folder_fonts(const std::vector<std::string>& dirs, RouteLog log) {
  // Named callables: GCC 12 may destroy temporaries of a co_await expression twice.
  auto search = [&dirs] { return utils::get_font_paths(dirs); };
  auto paths = co_await context::on_parse_pool(search);
  log_info(log.target, "[{}] Found {} font paths to process", log.name, paths.size());
  // The closure owns the paths, so they are moved in only after the log line has read their count.
  auto build = [paths = std::move(paths)] {
    FontInfoMap built;
    for (const auto& path : paths) {
      auto result = utils::build_font_info(path);
      if (auto* info = std::get_if<utils::FontInfo>(&result)) {
        // The key is built before the record is moved from, since it needs the record's path. When
        // two files give equal keys, the later one replaces the earlier.
        utils::PathKey key(info->font_path);
        built.insert_or_assign(std::move(key), std::move(*info));
      }
    }
    return built;
  };
  co_return co_await context::on_parse_pool(std::move(build));
}

http::awaitable<void> insert_fonts_local(context::Context& ctx, FontInfoMap fresh, RouteLog log) {
  log_info(log.target, "[{}] Acquiring font_state lock for insertion of {} fonts", log.name, fresh.size());
  {
    auto map = co_await ctx.font_state->fonts_local_map->write();
    // Records under other keys stay as they are, so a caller that wants vanished files gone must
    // erase them first.
    for (auto& [key, info] : fresh) map->insert_or_assign(key, std::move(info));
  }
  log_info(log.target, "[{}] Released font_state lock after insertion", log.name);
}

http::awaitable<void> rewatch_folders(context::Context& ctx, std::string tag, const std::vector<std::string>& dirs,
                                      RouteLog log) {
  log_info(log.target, "[{}] Acquiring watcher write lock for directory registration", log.name);
  auto watcher = co_await ctx.watcher_directories->write();
  // Restarting the notifier blocks until its thread has stopped.
  auto reregister = [&] {
    // The old registration goes first so that the tag ends up with these folders alone. The write
    // lock spans both calls, which keeps folders_watched from seeing the gap between them.
    watcher->unregister_directories(tag);
    watcher->register_directories({{tag, dirs}});
  };
  co_await utils::spawn_blocking(reregister);
  log_info(log.target, "[{}] Releasing watcher write lock", log.name);
}

}  // namespace fontdock::controller
