#include "server/context/event_processing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <sys/stat.h>

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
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
  std::vector<std::string> fonts;    // font files to read again
  std::vector<std::string> folders;  // folders there now: what they hold is looked at
  // Paths that are no more. Those the catalogue holds entries below were
  // folders (moved away or removed): their entries go with them.
  std::vector<std::string> gone;
  std::vector<std::string> cache_removals;
  bool cache_cleared = false;
  bool root_removed = false;
};

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The data root or the cache folder: its removal empties the upload cache,
// the root's ends the service.
void check_data_folder(const std::string& path, bool program, EventWork& work) {
  if (exists(path)) return;
  log_info(kTarget, "[WatcherDirectories] Cache or program directory removed: {}", dbg(path));
  work.cache_cleared = true;
  if (program) work.root_removed = true;
}

void check_upload(const std::string& path, EventWork& work) {
  if (exists(path)) return;
  log_info(kTarget, "[WatcherDirectories] Cache font removed: {}", dbg(path));
  work.cache_removals.push_back(path);
}

// Folders are looked into unless the whole catalogue is looked at anyway.
void classify(const std::vector<std::string>& paths, bool into_folders, EventWork& work) {
  const std::string& cache_dir = utils::CACHE_FONTS_DIR->native();
  const std::string& previews = utils::PATH_SVG_DIR->native();
  for (const auto& path : paths) {
    // Our own temporaries come and go with every save; they are no change.
    if (utils::is_temp_file_name(path.substr(path.rfind('/') + 1))) continue;
    bool program = utils::is_program_dir(path);
    if (program || utils::path_equal(path, cache_dir)) {
      check_data_folder(path, program, work);
    } else if (utils::path_starts_with(path, cache_dir)) {
      check_upload(path, work);
    } else {
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) {
        work.gone.push_back(path);
        if (utils::is_font_file(path)) work.fonts.push_back(path);
      } else if (S_ISDIR(st.st_mode)) {
        // A folder is looked into, whatever its name says; our previews'
        // folder holds no font.
        if (into_folders && !utils::path_starts_with(path, previews)) work.folders.push_back(path);
      } else if (utils::is_font_file(path)) {
        work.fonts.push_back(path);
      }
    }
  }
}

// Folders by their paths' components; one inside another counts as that one.
class FolderSet {
 public:
  explicit FolderSet(const std::vector<std::string>& folders) {
    std::map<std::string, const std::string*, ByComponents> all;
    for (const auto& f : folders) all.try_emplace(utils::normalize_path(f), &f);
    // In this order a folder's sub-folders follow it at once.
    for (auto& [normal, given] : all)
      if (!holding(normal)) {
        index_.emplace(normal, given_.size());
        given_.push_back(*given);
      }
  }
  bool empty() const { return given_.empty(); }
  std::size_t size() const { return given_.size(); }
  // As the change named it.
  const std::string& folder(std::size_t i) const { return given_[i]; }
  // The folder at or above a path in its normal form. Only the last folder
  // not after the path can hold it: any between would lie inside that one.
  std::optional<std::size_t> holding(std::string_view normal) const {
    auto it = index_.upper_bound(normal);
    if (it == index_.begin()) return std::nullopt;
    --it;
    const std::string& f = it->first;
    if (normal.size() >= f.size() && normal.compare(0, f.size(), f) == 0 &&
        (normal.size() == f.size() || f == "/" || normal[f.size()] == '/'))
      return it->second;
    return std::nullopt;
  }

 private:
  struct ByComponents {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return utils::path_compare(a, b) < 0; }
  };
  std::map<std::string, std::size_t, ByComponents> index_;  // normal form to position
  std::vector<std::string> given_;
};

// What tells a changed file from the one the catalogue holds.
struct Stamp {
  std::string path;
  std::uint64_t size = 0;
  utils::SystemTime created;
  utils::SystemTime modified;
  utils::SystemTime changed;
};

Stamp stamp_of(const utils::PathKey& key, const utils::FontInfo& info) {
  return {key.text(), info.size, info.created, info.modified, info.changed};
}

struct Drift {
  std::vector<std::string> gone;
  std::vector<std::string> stale;  // new or changed
};

// The catalogue's entries against the font files found: those no longer a
// file, and those new or changed since they were read. An entry whose file is
// still there but out of the search's reach (too deep, or outside the
// folders) stays, as events kept it.
Drift drift_of(const std::vector<Stamp>& known, const std::unordered_set<std::string>& found) {
  Drift drift;
  std::unordered_set<utils::PathKey> known_keys;
  known_keys.reserve(known.size());
  for (const auto& k : known) {
    known_keys.insert(utils::PathKey(k.path));
    auto meta = utils::get_file_metadata(k.path);
    auto* m = std::get_if<utils::FileMetadata>(&meta);
    if (!m || m->file_type == "directory")
      drift.gone.push_back(k.path);
    else if (m->size != k.size || m->modified != k.modified || m->created != k.created || m->changed != k.changed)
      drift.stale.push_back(k.path);
  }
  for (const auto& path : found)
    if (!known_keys.count(utils::PathKey(path))) drift.stale.push_back(path);
  return drift;
}

// One folder that a change named, looked through.
struct FolderLook {
  std::string folder;
  Drift drift;
};

// What the catalogue holds below the changed folders and below paths that
// are no more, taken under the read lock. Only a path that is no more and
// that the catalogue holds entries below counts as a folder that went.
struct Holdings {
  std::vector<std::vector<Stamp>> known;  // per folder that is there
  std::vector<std::string> gone_folders;
};

asio::awaitable<Holdings> holdings(FontState& font_state, const FolderSet& there, const FolderSet& gone) {
  Holdings out;
  out.known.resize(there.size());
  std::vector<bool> held(gone.size());
  {
    auto map = co_await font_state.fonts_local_map->read();
    for (const auto& [key, info] : *map) {
      if (auto i = there.holding(key.normal())) out.known[*i].push_back(stamp_of(key, info));
      if (auto i = gone.holding(key.normal())) held[*i] = true;
    }
  }
  for (std::size_t i = 0; i < gone.size(); ++i)
    if (held[i]) out.gone_folders.push_back(gone.folder(i));
  co_return out;
}

// Each folder searched as the start-up scan searches a font folder, and
// compared with what the catalogue holds below it.
std::vector<FolderLook> look_through(const FolderSet& folders, const std::vector<std::vector<Stamp>>& known) {
  std::vector<FolderLook> looks;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    auto found = utils::find_font_files({folders.folder(i)});
    looks.push_back({folders.folder(i), drift_of(known[i], found)});
  }
  return looks;
}

void log_look(const std::string& folder, std::size_t stale, std::size_t gone) {
  if (stale || gone)
    log_info(kTarget, "[WatcherDirectories] Folder looked through: {}, {} new or changed, {} gone", dbg(folder),
             stale, gone);
}

// Everything a batch changes in the catalogue, applied under one write lock.
struct CatalogueChange {
  std::vector<std::string> read;  // with a result each
  std::vector<BuildResult> results;
  std::vector<std::string> removed;  // gone files, one line each
  std::vector<FolderLook> looks;     // their gone entries go, with the folder's line
  std::vector<std::string> gone_folders;  // folders that went
  // Font paths that were no more: one without an entry of its own may have
  // been a folder whose name looks like a font's.
  std::vector<std::string> gone_fonts;
};

// The entries below folders that went: dropped, with one line per folder.
// The results of files below them need no line of their own.
FolderSet drop_gone_folders(FontsLocalMap& map, const std::vector<std::string>& paths) {
  FolderSet folders(paths);
  std::vector<std::size_t> dropped(folders.size());
  if (folders.empty()) return folders;
  for (auto it = map.begin(); it != map.end();) {
    if (auto i = folders.holding(it->first.normal())) {
      ++dropped[*i];
      it = map.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<std::string> emptied;
  for (std::size_t i = 0; i < folders.size(); ++i)
    if (dropped[i]) {
      log_look(folders.folder(i), 0, dropped[i]);
      emptied.push_back(folders.folder(i));
    }
  return FolderSet(emptied);
}

asio::awaitable<void> update_fonts_local(FontState& font_state, CatalogueChange change) {
  // (A font path that is no more is also one to read.)
  bool needed = !change.read.empty() || !change.removed.empty() || !change.gone_folders.empty();
  for (const auto& look : change.looks) needed = needed || !look.drift.gone.empty();
  if (!needed) co_return;
  log_info(kTarget, "[WatcherDirectories] Acquiring fonts_local_map write lock");
  auto map = co_await font_state.fonts_local_map->write();
  std::vector<std::string> went = std::move(change.gone_folders);
  for (auto& path : change.gone_fonts)
    if (!map->count(utils::PathKey(path))) went.push_back(std::move(path));
  const FolderSet emptied = drop_gone_folders(*map, went);
  for (const auto& look : change.looks)
    for (const auto& path : look.drift.gone) map->erase(utils::PathKey(path));
  for (const auto& path : change.removed) {
    log_info(kTarget, "[WatcherDirectories] Removing from fonts_local_map: {}", path);
    map->erase(utils::PathKey(path));
  }
  for (std::size_t i = 0; i < change.read.size(); ++i) {
    const auto& path = change.read[i];
    if (auto* info = std::get_if<utils::FontInfo>(&change.results[i])) {
      if (info->info.empty()) continue;
      log_info(kTarget, "[WatcherDirectories] Adding to fonts_local_map: {}", path);
      map->insert_or_assign(utils::PathKey(path), std::move(*info));
    } else {
      if (!emptied.holding(utils::normalize_path(path)))
        log_error(kTarget, "[WatcherDirectories] Invalid font file cannot be parsed / not exist: {}", path);
      map->erase(utils::PathKey(path));
    }
  }
  log_info(kTarget, "[WatcherDirectories] Releasing fonts_local_map write lock");
}

// The batch's font files and the new or changed files of its folders, each once.
std::vector<std::string> files_to_read(std::vector<std::string> fonts, const std::vector<FolderLook>& looks) {
  std::unordered_set<utils::PathKey> seen(fonts.begin(), fonts.end());
  for (const auto& look : looks)
    for (const auto& path : look.drift.stale)
      if (seen.insert(utils::PathKey(path)).second) fonts.push_back(path);
  return fonts;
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
    for (const auto& [key, info] : *map) known.push_back(stamp_of(key, info));
  }
  auto look = [&] { return drift_of(known, find_local_font_files(font_state.config)); };
  Drift drift = co_await utils::spawn_blocking(look);
  log_info(kTarget, "[WatcherDirectories] Folders looked through: {} new or changed, {} gone", drift.stale.size(),
           drift.gone.size());
  CatalogueChange change;
  change.results = co_await read_font_files(drift.stale);
  change.read = std::move(drift.stale);
  change.removed = std::move(drift.gone);
  co_await update_fonts_local(font_state, std::move(change));
}

// One batch of changes, start to end; true when the loop must stop.
asio::awaitable<bool> process_event(WatchEvent event, FontState& font_state, utils::ExitSender& exit_signal) {
  // Missed changes may include the data root's or the cache folder's
  // removal, and that of any upload: each is looked at by name.
  std::vector<std::string> uploads;
  if (event.must_scan) {
    auto cache = co_await font_state.fonts_cache_map->read();
    for (const auto& [key, record] : *cache) uploads.push_back(key.text());
  }
  auto examine = [paths = std::move(event.paths), uploads = std::move(uploads), must_scan = event.must_scan] {
    EventWork work;
    classify(paths, !must_scan, work);
    if (must_scan) {
      check_data_folder(utils::ROOT_PATH->native(), true, work);
      check_data_folder(utils::CACHE_FONTS_DIR->native(), false, work);
      for (const auto& path : uploads) check_upload(path, work);
    }
    return work;
  };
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

  CatalogueChange change;
  // A font path that is no more is taken for a file unless it has no entry;
  // any other path that is no more may have been a folder.
  std::vector<std::string> gone_others;
  for (auto& path : work.gone)
    (utils::is_font_file(path) ? change.gone_fonts : gone_others).push_back(std::move(path));
  const FolderSet there(work.folders);
  const FolderSet gone(gone_others);
  if (!there.empty() || !gone.empty()) {
    Holdings held = co_await holdings(font_state, there, gone);
    change.gone_folders = std::move(held.gone_folders);
    if (!there.empty()) {
      auto look = [&] { return look_through(there, held.known); };
      change.looks = co_await utils::spawn_blocking(look);
      for (const auto& l : change.looks) log_look(l.folder, l.drift.stale.size(), l.drift.gone.size());
    }
  }

  // Files are read and parsed on the parse pool, holding no lock.
  change.read = files_to_read(std::move(work.fonts), change.looks);
  change.results = co_await read_font_files(change.read);
  co_await update_fonts_local(font_state, std::move(change));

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
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  ChangeSet batch;
  batch.add(std::move(first), kAll);
  // Bounded, so that a steady stream of changes still gets its batches done.
  while (batch.size() < kWatchBacklogPaths)
    if (auto more = receiver.try_receive())
      batch.add(std::move(*more), kAll);
    else
      break;
  return batch.take();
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
