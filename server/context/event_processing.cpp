#include "server/context/event_processing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/config/config.hpp"
#include "server/context/font_state.hpp"
#include "server/context/parse_pool.hpp"
#include "server/utils/atomic_file.hpp"
#include "server/utils/blocking.hpp"
#include "server/utils/debug_form.hpp"
#include "server/utils/env.hpp"
#include "server/utils/font_reach.hpp"
#include "server/utils/get_font_dirs.hpp"
#include "server/utils/get_font_info.hpp"
#include "server/utils/home_dir.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/path_key.hpp"

namespace fontdock::context {

namespace asio = boost::asio;
using utils::dbg;

namespace {

constexpr std::string_view kTarget = "vellox_service_core::server::context::watcher_directories";
// How long records that went are kept in case their files come back.
constexpr std::chrono::seconds kRecent{10};

// What a batch of changes asks of the upload cache and of the service.
struct EventWork {
  std::vector<std::string> paths;  // the others: font folders' changes, perhaps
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

void classify(const std::vector<std::string>& paths, EventWork& work) {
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
    } else if (!utils::path_starts_with(path, previews)) {
      work.paths.push_back(path);
    }
  }
}

std::string parent_of(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// What the event loop keeps between batches: what the last search of the
// font folders reached, and what it takes to search them again.
struct Following {
  std::optional<std::optional<std::string>> home;  // looked up once
  std::optional<utils::FontReach> reach;
  // Files that gave no record (no face, or unreadable twice over), as they
  // were then: a search that finds them unchanged does not read them again.
  // A file that could not be read once may have been on its way (a folder
  // above it moved and back): it is tried again.
  std::unordered_map<utils::PathKey, utils::FileStamp> unread;
  std::unordered_map<utils::PathKey, utils::FileStamp> failed_once;
  // Records that went a moment ago (in this stretch of kRecent or the one
  // before): a font folder swapped for a link to it, or moved away and back,
  // lists the same files again, which need no reading.
  std::unordered_map<utils::PathKey, utils::FontInfo> recent, older;
  std::chrono::steady_clock::time_point recent_since;
  void age() {
    const auto now = std::chrono::steady_clock::now();
    if (now - recent_since < kRecent) return;
    older = std::move(recent);
    recent.clear();
    if (now - recent_since >= 2 * kRecent) older.clear();
    recent_since = now;
  }
  // The record that went a moment ago under the key, taken out; none if there is none.
  std::optional<utils::FontInfo> take_recent(const utils::PathKey& key) {
    for (auto* kept : {&recent, &older})
      if (auto node = kept->extract(key)) return std::move(node.mapped());
    return std::nullopt;
  }
  void forget(const utils::PathKey& key) {
    unread.erase(key);
    failed_once.erase(key);
  }
  std::vector<std::string> followed;  // the folders the notifier was last asked to watch
};

// The folder the search lists at a path, or whose link-resolved path it is:
// the path as reported, or resolved through the nearest folder above it that
// the search lists (a folder reached by a link lies elsewhere on disk).
const utils::ReachedFolder* folder_of(const utils::FontReach& reach, std::string_view path) {
  if (auto* f = reach.at(path)) return f;
  const std::string normal = utils::normalize_path(path);
  if (auto* f = reach.at_real(normal)) return f;
  for (std::string above = parent_of(normal); !above.empty(); above = parent_of(above)) {
    if (auto* f = reach.at(above)) return reach.at_real(utils::normalize_path(f->real + normal.substr(above.size())));
    if (above == "/") break;
  }
  return nullptr;
}

// Where the file at a reported path is listed: the paths of the search that
// lead to it (through its folder, or through links to it). None when the
// search does not reach it (too deep, say).
std::vector<std::string> placements(const utils::FontReach& reach, const std::string& path) {
  std::vector<std::string> out;
  const std::string normal = utils::normalize_path(path);
  const std::string name = normal.substr(normal.rfind('/') + 1);
  const utils::ReachedFolder* folder = folder_of(reach, parent_of(normal));
  if (folder) out.push_back(join(folder->path, name));
  for (auto& link : reach.links_to(folder ? join(folder->real, name) : normal)) out.push_back(std::move(link));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The paths of a batch, looked at before any lock is taken.
struct Look {
  std::optional<utils::FontReach> reach;  // a new search, when the batch asks for one
  std::vector<std::string> files;         // font files there, as the search names them
  std::vector<std::string> gone;          // font files no more, as the search named them
  std::vector<std::string> folders;       // folders the batch names, there or gone
};

bool under_root(const std::string& normal, const std::string& root) {
  return normal.compare(0, root.size(), root) == 0 &&
         (normal.size() == root.size() || root == "/" || normal[root.size()] == '/');
}

// Whether the path lies where the loop looks: under a font folder, or where
// a link from one leads.
bool followed(const std::string& path, const std::vector<std::string>& roots, const utils::FontReach* reach) {
  const std::string normal = utils::normalize_path(path);
  for (const auto& r : roots)
    if (under_root(normal, r)) return true;
  return reach && (folder_of(*reach, normal) || folder_of(*reach, parent_of(normal)) ||
                   !reach->links_to(normal).empty());
}

// A file's folder that a search would reach by its path, yet the last one did
// not know: a font folder has come that no change told of (one watched anew
// by a route, say).
bool missed_folder(const std::string& path, const std::vector<std::string>& roots, const utils::FontReach& reach) {
  const std::string folder = parent_of(utils::normalize_path(path));
  if (folder_of(reach, folder)) return false;
  for (const auto& r : roots) {
    if (!under_root(folder, r)) continue;
    const auto levels = std::count(folder.begin() + static_cast<std::ptrdiff_t>(r.size()), folder.end(), '/');
    if (static_cast<unsigned>(levels) <= utils::kSearchDepth) return true;
  }
  return false;
}

Look look_at(const std::vector<std::string>& paths, bool must_search, const std::vector<std::string>& roots,
             const std::optional<utils::FontReach>& known) {
  Look out;
  const utils::FontReach* reach = known ? &*known : nullptr;
  bool search = must_search || !reach;
  std::vector<std::string> normal_roots;
  for (const auto& r : roots) normal_roots.push_back(utils::normalize_path(r));
  std::vector<std::string> there, gone, folders_there;
  for (const auto& path : paths) {
    if (!followed(path, normal_roots, reach)) continue;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      // A folder made, moved in or changed changes what the search reaches;
      // so may a link, whatever it leads to.
      if (S_ISDIR(st.st_mode)) {
        search = true;
        folders_there.push_back(path);
      } else if (S_ISREG(st.st_mode)) {
        there.push_back(path);
        if (!search && missed_folder(path, normal_roots, *reach)) search = true;
      } else {
        gone.push_back(path);  // no file to read: its entry goes, as for one removed
      }
    } else if (auto* folder = reach ? folder_of(*reach, path) : nullptr) {
      search = true;  // a folder that went, or a link to one
      out.folders.push_back(folder->path);
    } else {
      gone.push_back(path);
      // Perhaps a folder the last search did not know.
      if (!utils::is_font_file(path)) out.folders.push_back(utils::normalize_path(path));
      if (!search && reach && missed_folder(path, normal_roots, *reach)) search = true;
    }
  }
  if (search) out.reach = utils::FontReach::search(roots, true);
  const utils::FontReach* now = out.reach ? &*out.reach : reach;
  for (const auto& path : folders_there) {
    auto* folder = folder_of(*now, path);
    out.folders.push_back(folder ? folder->path : utils::normalize_path(path));
  }
  for (const auto& path : there)
    for (auto& p : placements(*now, path))
      if (utils::is_font_file(p)) out.files.push_back(std::move(p));
  // A file that went is placed by the search that still knew its folder.
  for (const auto& path : gone) {
    auto placed = placements(*now, path);
    if (placed.empty() && reach && now != reach) placed = placements(*reach, path);
    for (auto& p : placed)
      if (utils::is_font_file(p)) out.gone.push_back(std::move(p));
  }
  return out;
}

// Folders whose place in the search changed (new, gone, or another folder at
// the same path), and those the batch names.
struct Moves {
  std::vector<std::string> named;  // normal forms
  std::unordered_set<std::string> changed;
};

Moves moves_between(const utils::FontReach* before, const utils::FontReach* after,
                    const std::vector<std::string>& named) {
  Moves out;
  for (const auto& f : named) out.named.push_back(utils::normalize_path(f));
  if (!before || !after) return out;
  for (const auto& f : after->folders) {
    auto* old = before->at(f.path);
    if (!old || !(old->id == f.id) || old->real != f.real) out.changed.insert(utils::normalize_path(f.path));
  }
  for (const auto& f : before->folders)
    if (!after->at(f.path)) out.changed.insert(utils::normalize_path(f.path));
  return out;
}

// A file of the catalogue or of the search whose record may be out of date.
struct Check {
  std::string path;  // as the search names it
  std::optional<utils::FileStamp> read;  // what the catalogue's record was read from
};

// What a batch changes in the catalogue, worked out under the read lock and
// by looking at files, applied under the write lock.
struct CatalogueChange {
  std::vector<utils::PathKey> dropped;  // entries the search no longer reaches
  std::vector<std::string> gone;        // font files that went, one line each
  std::vector<Check> checks;
  std::vector<std::string> read;        // with a result each
  std::vector<BuildResult> results;
  std::vector<utils::FileStamp> read_as;  // the stamps of the files read, where known
  std::vector<std::pair<utils::PathKey, utils::FontInfo>> kept;  // records that went a moment ago, as they were
  std::unordered_set<utils::PathKey> found;  // what a new search found
};

// The catalogue against the batch: entries the search no longer reaches go;
// files it finds that the catalogue lacks, files of folders that are another
// now, and the files the batch names are looked at.
asio::awaitable<CatalogueChange> compare(FontState& font_state, const Look& look, const Moves& moves,
                                         bool every_file) {
  CatalogueChange change;
  auto& found = change.found;
  if (look.reach) {
    found.reserve(look.reach->files.size());
    for (const auto& f : look.reach->files) found.emplace(utils::catalogue_text(f));
  }
  auto moved = [&](const std::string& path) {
    return every_file || moves.changed.count(utils::normalize_path(parent_of(path))) > 0;
  };
  auto map = co_await font_state.fonts_local_map->read();
  if (look.reach) {
    for (const auto& [key, info] : *map)
      if (!found.count(key)) change.dropped.push_back(key);
    for (const auto& f : look.reach->files) {
      auto it = map->find(utils::PathKey(utils::catalogue_text(f)));
      if (it == map->end())
        change.checks.push_back({f, std::nullopt});
      else if (moved(f))
        change.checks.push_back({f, utils::stamp_of(it->second)});
    }
  }
  for (const auto& f : look.files) {
    auto it = map->find(utils::PathKey(utils::catalogue_text(f)));
    change.checks.push_back({f, it == map->end() ? std::nullopt : std::optional(utils::stamp_of(it->second))});
  }
  change.gone = look.gone;
  co_return change;
}

// The checked files that are new or changed since their record was read, or
// since they last gave none; each once.
void choose_reads(CatalogueChange& change, Following& following) {
  std::unordered_set<utils::PathKey> seen;
  for (const auto& c : change.checks) {
    if (!seen.insert(utils::PathKey(c.path)).second) continue;
    auto meta = utils::get_file_metadata(c.path);
    auto* m = std::get_if<utils::FileMetadata>(&meta);
    if (m) {
      const auto now = utils::stamp_of(*m);
      if (c.read && *c.read == now) continue;
      utils::PathKey key(utils::catalogue_text(c.path));
      auto unread = following.unread.find(key);
      if (unread != following.unread.end() && unread->second == now) continue;
      if (!c.read)
        if (auto kept = following.take_recent(key)) {
          if (utils::stamp_of(*kept) == now) {
            change.kept.emplace_back(std::move(key), std::move(*kept));
            continue;
          }
        }
    }
    change.read.push_back(c.path);
    change.read_as.push_back(m ? utils::stamp_of(*m) : utils::FileStamp{});
  }
}

void log_look(const std::string& folder, std::size_t stale, std::size_t gone) {
  if (stale || gone)
    log_info(kTarget, "[WatcherDirectories] Folder looked through: {}, {} new or changed, {} gone", dbg(folder),
             stale, gone);
}

// Counts of one folder's line.
struct FolderCount {
  std::size_t stale = 0;
  std::size_t gone = 0;
};

// The deepest of the folders that holds a path.
const std::string* deepest(const std::vector<std::string>& folders, std::string_view path) {
  const std::string* best = nullptr;
  for (const auto& f : folders)
    if ((!best || f.size() > best->size()) && utils::path_starts_with(path, f)) best = &f;
  return best;
}

// The folders whose lines count files the search no longer reaches: a folder
// the batch names, else the topmost folder above the file that is no more,
// else the file's own folder. Looked up before the catalogue is locked.
class WentFrom {
 public:
  explicit WentFrom(const Moves& moves) : moves_(moves) {}
  const std::string& operator()(const std::string& normal) {
    if (auto* named = deepest(moves_.named, normal)) return *named;
    std::string folder = parent_of(normal);
    auto [it, fresh] = cache_.try_emplace(folder);
    if (fresh) {
      std::string top = folder;
      if (!exists(top))
        for (std::string above = parent_of(top); !above.empty() && above != top && !exists(above);
             above = parent_of(above))
          top = above;
      it->second = std::move(top);
    }
    return it->second;
  }

 private:
  const Moves& moves_;
  std::unordered_map<std::string, std::string> cache_;
};

asio::awaitable<void> apply(FontState& font_state, CatalogueChange& change, const Moves& moves,
                            Following& following) {
  if (change.dropped.empty() && change.gone.empty() && change.read.empty() && change.kept.empty()) co_return;
  std::map<std::string, FolderCount> counts;  // the lines, by folder
  WentFrom went_from(moves);
  std::vector<std::string> dropped_from;
  for (const auto& key : change.dropped) dropped_from.push_back(went_from(key.normal()));
  // Files gone since the search found them.
  std::vector<std::optional<std::string>> vanished(change.read.size());
  for (std::size_t i = 0; i < change.read.size(); ++i)
    if (std::holds_alternative<std::string>(change.results[i]) && !exists(change.read[i]))
      vanished[i] = went_from(utils::normalize_path(utils::catalogue_text(change.read[i])));
  // A file read: counted on a folder the batch names, else on its own folder
  // when that is another than before.
  auto read_into = [&](const std::string& normal) -> const std::string* {
    if (auto* named = deepest(moves.named, normal)) return named;
    auto folder = moves.changed.find(parent_of(normal));
    return folder == moves.changed.end() ? nullptr : &*folder;
  };
  log_info(kTarget, "[WatcherDirectories] Acquiring fonts_local_map write lock");
  {
    auto map = co_await font_state.fonts_local_map->write();
    auto drop = [&](const utils::PathKey& key) {
      following.forget(key);
      auto node = map->extract(key);
      if (node.empty()) return false;
      following.recent.insert_or_assign(std::move(node.key()), std::move(node.mapped()));
      return true;
    };
    for (std::size_t i = 0; i < change.dropped.size(); ++i)
      if (drop(change.dropped[i])) ++counts[dropped_from[i]].gone;
    for (const auto& path : change.gone) {
      utils::PathKey key(utils::catalogue_text(path));
      const std::string* named = deepest(moves.named, key.normal());
      if (!named) log_error(kTarget, "[WatcherDirectories] Invalid font file cannot be parsed / not exist: {}", key.text());
      if (drop(key) && named) ++counts[*named].gone;
    }
    for (auto& [key, info] : change.kept) {
      if (const std::string* folder = read_into(key.normal())) ++counts[*folder].stale;
      log_info(kTarget, "[WatcherDirectories] Adding to fonts_local_map: {}", key.text());
      map->insert_or_assign(std::move(key), std::move(info));
    }
    for (std::size_t i = 0; i < change.read.size(); ++i) {
      utils::PathKey key(utils::catalogue_text(change.read[i]));
      const std::string* folder = read_into(key.normal());
      if (auto* info = std::get_if<utils::FontInfo>(&change.results[i])) {
        // A file without a face leaves an earlier record as it is.
        if (info->info.empty()) {
          following.unread.insert_or_assign(key, utils::stamp_of(*info));
          continue;
        }
        if (folder) ++counts[*folder].stale;
        log_info(kTarget, "[WatcherDirectories] Adding to fonts_local_map: {}", key.text());
        following.forget(key);
        map->insert_or_assign(std::move(key), std::move(*info));
      } else if (vanished[i]) {
        if (map->erase(key)) ++counts[*vanished[i]].gone;
        following.forget(key);
      } else {
        if (!folder)
          log_error(kTarget, "[WatcherDirectories] Invalid font file cannot be parsed / not exist: {}", key.text());
        if (map->erase(key) && folder) ++counts[*folder].gone;
        auto once = following.failed_once.find(key);
        if (once != following.failed_once.end() && once->second == change.read_as[i])
          following.unread.insert_or_assign(key, change.read_as[i]);
        else
          following.failed_once.insert_or_assign(key, change.read_as[i]);
      }
    }
  }
  log_info(kTarget, "[WatcherDirectories] Releasing fonts_local_map write lock");
  for (const auto& [folder, n] : counts) log_look(folder, n.stale, n.gone);
}

// The folders that links lead to, which the notifier's watch of the font
// folders does not take in: those of linked folders, and those that hold the
// files linked font files end at.
std::vector<std::string> linked_folders(const utils::FontReach& reach) {
  std::vector<std::string> out;
  for (const auto& f : reach.folders)
    if (f.linked && !f.real.empty()) out.push_back(f.real);
  for (const auto& l : reach.linked_files)
    if (!l.real.empty()) out.push_back(parent_of(l.real));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The font folders' changes in a batch: what the search reaches now, and the
// catalogue brought in line with it. The search is made again when a folder
// or a link comes or goes (or when changes may have been missed), so that
// it always names each file as a search at start-up would; files changed in
// place are read again by themselves.
asio::awaitable<void> follow_fonts(FontState& font_state, Following& following, WatchEventReceiver& receiver,
                                   std::vector<std::string> paths, bool missed, bool rewatched) {
  if (!following.home) following.home = co_await utils::spawn_blocking([] { return utils::get_home_dir(); });
  if (missed) log_info(kTarget, "[WatcherDirectories] Changes may have been missed, looking through the watched folders");
  following.age();
  std::vector<std::string> custom;
  for (const auto& c : font_state.config.custom_paths) custom.push_back(c.path);
  const auto roots = utils::font_folders(custom, *following.home);
  auto see = [&] { return look_at(paths, missed || rewatched, roots, following.reach); };
  Look look = co_await utils::spawn_blocking(see);

  const utils::FontReach* before = following.reach ? &*following.reach : nullptr;
  Moves moves = moves_between(missed ? nullptr : before, look.reach ? &*look.reach : nullptr, look.folders);
  CatalogueChange change = co_await compare(font_state, look, moves, missed);
  auto choose = [&] { choose_reads(change, following); };
  co_await utils::spawn_blocking(choose);
  if (missed)
    log_info(kTarget, "[WatcherDirectories] Folders looked through: {} new or changed, {} gone",
             change.read.size() + change.kept.size(),
             change.dropped.size());
  change.results = co_await read_font_files(change.read);
  co_await apply(font_state, change, moves, following);

  if (look.reach) {
    // Files no search reaches any more need no remembering.
    std::erase_if(following.unread, [&](const auto& e) { return !change.found.count(e.first); });
    std::erase_if(following.failed_once, [&](const auto& e) { return !change.found.count(e.first); });
    following.reach = std::move(look.reach);
    auto linked = linked_folders(*following.reach);
    if (linked != following.followed) {
      auto hand_over = [&] { receiver.follow(linked); };
      co_await utils::spawn_blocking(hand_over);
      following.followed = std::move(linked);
    }
  }
}

// One batch of changes, start to end; true when the loop must stop.
// The font folders' changes that the event loop hands to the task that
// follows them, gathered while that task is busy: each path once.
class FontChanges {
 public:
  explicit FontChanges(const asio::any_io_executor& ex) : wake_(ex, 1) {}

  void add(WatchEvent changes) {
    {
      std::lock_guard lock(mutex_);
      if (!pending_.add(std::move(changes), kWatchBacklogPaths) && !full_) {
        // What is missed is found by looking through the folders again.
        log_warn(kTarget, "[WatcherDirectories] Too many changes at once, some were not reported");
        full_ = true;
        pending_.ask_scan();
      }
    }
    wake_.try_send(boost::system::error_code{});
  }

  // The changes gathered since the last call, once there are any; nothing
  // once closed.
  asio::awaitable<std::optional<WatchEvent>> next() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!pending_.empty()) {
          full_ = false;
          co_return pending_.take();
        }
      }
      auto [ec] = co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
    }
  }

  void close() { wake_.close(); }

 private:
  std::mutex mutex_;
  ChangeSet pending_;
  bool full_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

// Follows the font folders' changes, one gathering after another, apart from
// the event loop: while the start-up scan holds the catalogue, this waits
// and the loop goes on (the data root's removal still ends the service).
asio::awaitable<void> follow_font_changes(std::shared_ptr<FontChanges> changes, std::shared_ptr<FontState> font_state,
                                          WatchEventReceiver receiver) {
  // The start-up scan first: it holds the catalogue until it is complete.
  // What changed meanwhile (the folders watched at start among it) is then
  // one batch, looked at with one search.
  { auto wait = co_await font_state->fonts_local_map->read(); }
  Following following;
  while (auto batch = co_await changes->next()) {
    try {
      co_await follow_fonts(*font_state, following, receiver, std::move(batch->paths), batch->must_scan,
                            batch->rewatched);
    } catch (const std::exception& e) {
      log_error(kTarget, "[WatcherDirectories] Failed to process event: {}", e.what());
    } catch (...) {
      log_error(kTarget, "[WatcherDirectories] Failed to process event: unknown error");
    }
  }
}

asio::awaitable<bool> process_event(WatchEvent event, FontState& font_state, utils::ExitSender& exit_signal,
                                    FontChanges& font_changes) {
  // Missed changes may include the data root's or the cache folder's
  // removal, and that of any upload: each is looked at by name.
  std::vector<std::string> uploads;
  if (event.must_scan) {
    auto cache = co_await font_state.fonts_cache_map->read();
    for (const auto& [key, record] : *cache) uploads.push_back(key.text());
  }
  auto examine = [paths = std::move(event.paths), uploads = std::move(uploads), must_scan = event.must_scan] {
    EventWork work;
    classify(paths, work);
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

  if (!work.paths.empty() || event.must_scan || event.rewatched) {
    WatchEvent fonts;
    fonts.paths = std::move(work.paths);
    fonts.must_scan = event.must_scan;
    fonts.rewatched = event.rewatched;
    font_changes.add(std::move(fonts));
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
  const auto ex = co_await asio::this_coro::executor;
  auto font_changes = std::make_shared<FontChanges>(ex);
  asio::co_spawn(ex, follow_font_changes(font_changes, font_state, receiver), asio::detached);
  while (auto event = co_await receiver.receive()) {
    // One event that fails, for whatever reason, must not stop the catalogue
    // from following later changes or the service from ending with its root.
    bool stop = false;
    try {
      stop = co_await process_event(gather(std::move(*event), receiver), *font_state, exit_signal, *font_changes);
    } catch (const std::exception& e) {
      log_error(kTarget, "[WatcherDirectories] Failed to process event: {}", e.what());
    } catch (...) {
      log_error(kTarget, "[WatcherDirectories] Failed to process event: unknown error");
    }
    if (stop) break;
  }
  // Later events are dropped instead of waiting for a reader that is gone.
  receiver.close();
  font_changes->close();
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
