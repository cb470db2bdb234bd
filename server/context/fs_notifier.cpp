#include "server/context/fs_notifier.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "server/utils/debug_form.hpp"
#include "server/utils/get_font_dirs.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/path_key.hpp"
#include "server/utils/text.hpp"

namespace fontdock::context {

namespace {

constexpr std::string_view kTarget = "vellox_service_core::server::context::watcher_directories";

// File events; writes count when the file is closed, so a log file kept open
// under a watched folder raises nothing.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// The parent of a watched folder: the folder leaving it, another entry (a
// link, say) put in its place, or the parent itself going. A folder that some
// process still uses (as its working directory, say) raises no removal event
// of its own, so the parent tells.
constexpr std::uint32_t kParentMask =
    IN_DELETE | IN_MOVED_FROM | IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// The nearest existing folder above a watched folder that has gone: the next
// folder on its path appearing, or this one going as well.
constexpr std::uint32_t kWaitMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

std::optional<std::string> real_path(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Folders named one by one in a line about the watch limit; beyond them, a count.
constexpr std::size_t kNamedAtOnce = 3;

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The paths here are absolute and link-resolved, so plain text comparison by
// components is enough.
bool under(const std::string& path, const std::string& base) {
  if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
  return path.size() == base.size() || base == "/" || path[base.size()] == '/';
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// The folder one level below `base` on the way down to `path`.
std::string step_toward(const std::string& base, const std::string& path) {
  std::size_t from = base == "/" ? 1 : base.size() + 1;
  return path.substr(0, path.find('/', from));
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

WatchError error(WatchError::Kind kind, const std::string& path, std::string message = {}) {
  return WatchError{kind, {path}, std::move(message)};
}

}  // namespace

bool ChangeSet::add(WatchEvent ev, std::size_t limit) {
  event_.must_scan = event_.must_scan || ev.must_scan;
  event_.rewatched = event_.rewatched || ev.rewatched;
  for (auto& p : ev.paths) {
    if (seen_.count(p)) continue;
    if (event_.paths.size() >= limit) return false;
    seen_.insert(p);
    event_.paths.push_back(std::move(p));
  }
  return true;
}

WatchEvent ChangeSet::take() {
  WatchEvent out = std::move(event_);
  event_ = WatchEvent{};
  seen_.clear();
  return out;
}

std::string debug_text(const WatchError& e) {
  const char* kind = e.kind == WatchError::Kind::PathNotFound    ? "PathNotFound"
                     : e.kind == WatchError::Kind::WatchNotFound ? "WatchNotFound"
                                                                 : "Io";
  std::string out = "Error { kind: ";
  out += kind;
  if (!e.message.empty()) {
    out += '(';
    out += utils::to_debug(e.message);
    out += ')';
  }
  out += ", paths: ";
  out += utils::to_debug(e.paths);
  out += " }";
  return out;
}

namespace {

// The file of the watch limit that applies here: in a user namespace of its
// own the namespace's limit counts as well as the system's, and the lower of
// the two is the one reached.
std::string watch_limit_file() {
  constexpr const char* kSystem = "/proc/sys/fs/inotify/max_user_watches";
  constexpr const char* kNamespace = "/proc/sys/user/max_inotify_watches";
  auto number = [](const char* file) -> std::optional<long long> {
    long long n = 0;
    if (std::FILE* f = std::fopen(file, "re")) {
      const bool ok = std::fscanf(f, "%lld", &n) == 1;
      std::fclose(f);
      if (ok) return n;
    }
    return std::nullopt;
  };
  // The initial namespace maps every user id onto itself.
  std::string map;
  if (std::FILE* f = std::fopen("/proc/self/uid_map", "re")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) map += buf;
    std::fclose(f);
  }
  long long first = -1, lower = -1, count = -1;
  const bool initial = std::sscanf(map.c_str(), "%lld %lld %lld", &first, &lower, &count) == 3 && first == 0 &&
                       lower == 0 && count == 4294967295LL && map.find('\n') + 1 == map.size();
  if (initial) return kSystem;
  auto own = number(kNamespace);
  auto system = number(kSystem);
  return own && (!system || *own <= *system) ? kNamespace : kSystem;
}

// What tells one state of a file-system entry from another.
struct EntryStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;
  bool operator==(const EntryStamp&) const = default;
};

EntryStamp stamp_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

// Link-resolved folders watched one by one, for the receiver: their tree id.
constexpr int kLinked = -1;

}  // namespace

// The running event stream: one inotify instance over the trees of the listed
// folders and the linked folders, and the thread that reads it. Its tables are
// shared by that thread and the watch, unwatch and follow calls; the thread
// never holds the lock while it reports, since reporting may wait for room in
// the channel.
struct FsNotifier::Stream {
  // One inotify watch. A folder can belong to several trees (a listed folder
  // inside another) and at the same time stand guard for listed folders below.
  struct Folder {
    std::string path;
    std::vector<int> trees;  // ids of the listed folders whose tree holds it; kLinked
    int guards = 0;          // listed folders it stands guard for
    std::uint32_t mask = 0;  // events asked for
    dev_t dev = 0;           // the folder at `path` when it was watched there
    ino_t ino = 0;
    void at(const std::string& where) {
      path = where;
      struct stat st;
      if (::stat(where.c_str(), &st) == 0) {
        dev = st.st_dev;
        ino = st.st_ino;
      }
    }
    // Whether its path still leads to it: a folder moved away that was
    // watched again at its new path, say, before its move was reported.
    bool still_there() const {
      struct stat st;
      return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
    }
  };
  // One listed folder, by the normal form of the path it was watched by.
  struct Listed {
    int id = 0;
    bool live = false;  // its tree is watched; otherwise its path is missing and it is waited for
    int wd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string real;  // where its path leads, while live
    int guard = -1;  // its parent while live, else the nearest existing folder above it
    std::string guard_path;
  };
  struct Report {
    std::string path;
    std::uint32_t mask;
    bool must_scan = false;
    bool named = false;  // already the name it is reported by
  };
  // A folder the watch limit keeps unwatched, as it was at the last look:
  // itself, and its entries other than files that cannot be fonts.
  struct Entry {
    std::string name;
    bool folder = false;
    bool checked = false;  // a font file or a link, whose changes in place count
    EntryStamp stamp;
  };
  struct Look {
    EntryStamp self;
    std::vector<Entry> entries;
    bool whole = false;  // its sub-folders are looked at as well
  };

  int inotify_fd = -1;
  int stop_fd = -1;
  int wake_fd = -1;  // a watch, unwatch or follow may have changed when to look again or what to report
  std::atomic<bool> stopping{false};
  std::thread thread;
  Callback* callback = nullptr;
  const std::set<std::string>* quiet = nullptr;
  std::mutex mutex;  // everything below
  std::unordered_map<int, Folder> folders;  // by watch descriptor
  std::map<std::string, Listed> listed;
  std::vector<std::string> order;  // listed paths in the order watched, once each
  int next_id = 0;
  std::map<std::string, int> linked;  // link-resolved folder to its watch; -1 while unwatched
  // Folders that the watch limit keeps unwatched, with the trees they belong
  // to, and what they and the folders below them held at the last look.
  std::map<std::string, std::vector<int>> unwatched;
  std::map<std::string, Look> looks;
  std::set<std::string> warned;  // named in a WARN line, not watched since
  std::vector<std::string> newly_unwatched, newly_watched;  // to be named
  std::vector<Report> pending;  // for the thread to report
  std::chrono::steady_clock::time_point next_look{};

  ~Stream() {
    if (thread.joinable()) {
      stopping = true;
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof one);
      thread.join();
    }
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  // A folder can be reported both by its parent's tree and as a listed folder
  // that came back; once is enough.
  static void add(std::vector<Report>* out, std::string path, std::uint32_t mask) {
    if (!out) return;
    for (const auto& r : *out)
      if (r.path == path) return;
    out->push_back({std::move(path), mask});
  }

  static void add_named(std::vector<Report>* out, const std::string& path, std::uint32_t mask) {
    add(out, path, mask);
    if (out) out->back().named = out->back().path == path;
  }

  // The entries found in folders not watched before: each folder is fresh
  // for one tree only, so these come once.
  static void add_found(std::vector<Report>* out, std::vector<std::string>& found) {
    if (!out) return;
    for (auto& p : found) out->push_back({std::move(p), IN_CREATE});
  }

  bool is_quiet(const std::string& folder) const { return quiet->count(folder) > 0; }

  // Drops a watch nobody needs any more.
  void tidy(std::unordered_map<int, Folder>::iterator it) {
    if (!it->second.trees.empty() || it->second.guards > 0) return;
    ::inotify_rm_watch(inotify_fd, it->first);
    folders.erase(it);
  }

  // Watches a folder and every folder below it as part of a listed folder's
  // tree. Entries of folders not watched before go to `found` when given: they
  // appeared before their folder was watched.
  int add_tree(const std::string& folder, int tree, std::vector<std::string>* found) {
    int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) {
      if (errno == ENOSPC) out_of_watches(folder, tree);
      return wd;
    }
    Folder& f = folders.try_emplace(wd).first->second;
    f.at(folder);
    f.mask = kMask;
    if (std::find(f.trees.begin(), f.trees.end(), tree) != f.trees.end()) return wd;
    bool fresh = f.trees.empty();
    f.trees.push_back(tree);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return wd;
    while (struct dirent* ent = ::readdir(dir)) {
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      std::string child = join(folder, name);
      bool sub = ent->d_type == DT_DIR;
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st;
        sub = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (found && fresh) found->push_back(child);
      if (sub && !is_quiet(child)) add_tree(child, tree, found);
    }
    ::closedir(dir);
    return wd;
  }

  int add_file(const std::string& path, int tree) {
    int wd = ::inotify_add_watch(inotify_fd, path.c_str(), kMask);
    if (wd < 0) return wd;
    Folder& f = folders.try_emplace(wd).first->second;
    f.at(path);
    f.mask = kMask;
    if (std::find(f.trees.begin(), f.trees.end(), tree) == f.trees.end()) f.trees.push_back(tree);
    return wd;
  }

  // Watches a folder that a link leads to, alone. What it holds beside
  // sub-folders goes to `out` when it was not watched for this before.
  int add_linked(const std::string& folder, std::vector<Report>* out) {
    int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), kMask | IN_ONLYDIR | IN_MASK_ADD);
    if (wd < 0) {
      if (errno == ENOSPC) out_of_watches(folder, kLinked);
      return -1;
    }
    Folder& f = folders.try_emplace(wd).first->second;
    if (f.path.empty()) f.at(folder);
    f.mask |= kMask;
    if (std::find(f.trees.begin(), f.trees.end(), kLinked) != f.trees.end()) return wd;
    f.trees.push_back(kLinked);
    if (!out) return wd;
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (struct dirent* ent = ::readdir(dir)) {
        std::string_view name = ent->d_name;
        if (name == "." || name == ".." || ent->d_type == DT_DIR) continue;
        add(out, join(folder, name), IN_CREATE);
      }
      ::closedir(dir);
    }
    return wd;
  }

  void drop_linked(const std::string& folder, int wd) {
    if (auto it = folders.find(wd); wd >= 0 && it != folders.end() && it->second.path == folder) {
      std::erase(it->second.trees, kLinked);
      tidy(it);
    }
    if (auto it = unwatched.find(folder); it != unwatched.end()) {
      std::erase(it->second, kLinked);
      if (it->second.empty()) forget(it);
    }
  }

  // The linked folders the receiver asks for, in place of those before.
  void set_linked(const std::vector<std::string>& wanted, std::vector<Report>* out) {
    std::set<std::string> want(wanted.begin(), wanted.end());
    for (auto it = linked.begin(); it != linked.end();) {
      if (want.count(it->first)) {
        ++it;
        continue;
      }
      drop_linked(it->first, it->second);
      it = linked.erase(it);
    }
    for (const auto& folder : want) {
      auto it = linked.find(folder);
      if (it != linked.end()) {
        if (it->second < 0 && unwatched.count(folder)) continue;  // looked at instead
        if (auto f = folders.find(it->second); it->second >= 0 && f != folders.end() && f->second.path == folder)
          continue;
      }
      linked[folder] = add_linked(folder, out);
    }
  }

  // What a folder the limit keeps unwatched holds now, and with `whole` what
  // the folders below it hold.
  void take_look(const std::string& folder, bool whole) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return;
    Look& look = looks[folder];
    look.self = stamp_of(st);
    look.whole = whole;
    look.entries = list(folder);
    if (whole)
      for (const auto& e : look.entries)
        if (e.folder && !is_quiet(join(folder, e.name))) take_look(join(folder, e.name), true);
  }

  std::vector<Entry> list(const std::string& folder) const {
    std::vector<Entry> out;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return out;
    while (struct dirent* ent = ::readdir(dir)) {
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      Entry e;
      e.name = std::string(name);
      const std::string child = join(folder, name);
      unsigned char type = ent->d_type;
      struct stat st;
      if (type == DT_UNKNOWN && ::lstat(child.c_str(), &st) == 0)
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      e.folder = type == DT_DIR;
      e.checked = type == DT_LNK || (type == DT_REG && utils::is_font_file(child));
      if (e.checked && ::stat(child.c_str(), &st) == 0) e.stamp = stamp_of(st);
      out.push_back(std::move(e));
    }
    ::closedir(dir);
    return out;
  }

  // Drops what is kept of a folder and those below it.
  void drop_looks(const std::string& folder) {
    for (auto it = looks.lower_bound(folder); it != looks.end() && starts_with(it->first, folder);)
      it = under(it->first, folder) ? looks.erase(it) : std::next(it);
  }

  // Compares a folder the limit keeps unwatched with its last look, and
  // reports what changed as the kernel would have.
  void look_at(const std::string& folder, std::vector<Report>& out) {
    auto it = looks.find(folder);
    if (it == looks.end()) return;
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
      add(&out, folder, IN_DELETE_SELF);
      drop_looks(folder);
      return;
    }
    Look& look = it->second;
    const EntryStamp self = stamp_of(st);
    if (!(self == look.self)) {
      // Entries came or went.
      std::vector<Entry> now = list(folder);
      std::map<std::string_view, const Entry*> before;
      for (const auto& e : look.entries) before.emplace(e.name, &e);
      std::set<std::string_view> now_names;
      for (const auto& e : now) now_names.insert(e.name);
      std::set<std::string_view> kept;
      for (auto& e : now) {
        const std::string child = join(folder, e.name);
        auto b = before.find(e.name);
        if (b == before.end() || b->second->folder != e.folder) {
          add(&out, child, IN_CREATE | (e.folder ? IN_ISDIR : 0));
          if (e.folder && look.whole && !is_quiet(child)) take_look(child, true);
        } else {
          kept.insert(e.name);
          if (e.checked && !(b->second->stamp == e.stamp)) add(&out, child, IN_CLOSE_WRITE);
        }
      }
      for (const auto& e : look.entries)
        if (!now_names.count(e.name)) {
          add(&out, join(folder, e.name), IN_DELETE | (e.folder ? IN_ISDIR : 0));
          if (e.folder) drop_looks(join(folder, e.name));
        }
      std::vector<std::string> subs;
      if (look.whole)
        for (const auto& e : now)
          if (e.folder && kept.count(e.name)) subs.push_back(join(folder, e.name));
      look.self = self;
      look.entries = std::move(now);
      for (const auto& sub : subs) look_at(sub, out);
      return;
    }
    for (auto& e : look.entries) {
      const std::string child = join(folder, e.name);
      if (e.checked) {
        EntryStamp now{};
        if (::stat(child.c_str(), &st) == 0) now = stamp_of(st);
        if (!(now == e.stamp)) {
          e.stamp = now;
          add(&out, child, IN_CLOSE_WRITE);
        }
      }
    }
    if (look.whole) {
      std::vector<std::string> subs;
      for (const auto& e : look.entries)
        if (e.folder) subs.push_back(join(folder, e.name));
      for (const auto& sub : subs) look_at(sub, out);
    }
  }

  // The folder and all below it go unwatched until watches are free again,
  // and are looked at instead.
  void out_of_watches(const std::string& folder, int tree) {
    auto [it, fresh] = unwatched.try_emplace(folder);
    if (std::find(it->second.begin(), it->second.end(), tree) == it->second.end()) it->second.push_back(tree);
    if (fresh && !looks.count(folder)) take_look(folder, tree != kLinked);
    if (unwatched.size() == 1 && fresh) next_look = std::chrono::steady_clock::now() + kUnwatchedLookInterval;
    if (warned.insert(folder).second) newly_unwatched.push_back(folder);
  }

  // Forgets a folder the limit kept unwatched, and what it held.
  void forget(std::map<std::string, std::vector<int>>::iterator it) {
    drop_looks(it->first);
    warned.erase(it->first);
    unwatched.erase(it);
  }

  // The folders named at once, or their count and the first few.
  std::string names_of(const std::vector<std::string>& folders) const {
    std::string out;
    for (std::size_t i = 0; i < folders.size() && i < kNamedAtOnce; ++i) {
      if (i) out += ", ";
      out += utils::to_debug(translate(folders[i]));
    }
    if (folders.size() > kNamedAtOnce) out += fmt::format(" and {} more", folders.size() - kNamedAtOnce);
    return out;
  }

  // The WARN and INFO lines of folders the limit keeps from being watched,
  // one for each folder or, for many at once, one for all.
  void say_limits() {
    // Limits can change while running: the one reached is looked up now.
    const std::string limit_file = newly_unwatched.empty() ? std::string() : watch_limit_file();
    if (newly_unwatched.size() == 1)
      log_warn(kTarget,
               "[WatcherDirectories] Cannot watch {}: the limit of inotify watches is reached ({}); what it holds is "
               "looked at every {} s instead",
               utils::to_debug(translate(newly_unwatched[0])), limit_file, kUnwatchedLookInterval.count());
    else if (!newly_unwatched.empty())
      log_warn(kTarget,
               "[WatcherDirectories] Cannot watch {} folders: the limit of inotify watches is reached ({}); what they "
               "hold is looked at every {} s instead: {}",
               newly_unwatched.size(), limit_file, kUnwatchedLookInterval.count(), names_of(newly_unwatched));
    if (newly_watched.size() == 1)
      log_info(kTarget, "[WatcherDirectories] Watching {} now that watches are free",
               utils::to_debug(translate(newly_watched[0])));
    else if (!newly_watched.empty())
      log_info(kTarget, "[WatcherDirectories] Watching {} folders now that watches are free: {}",
               newly_watched.size(), names_of(newly_watched));
    newly_unwatched.clear();
    newly_watched.clear();
  }

  void drop_guard(Listed& l) {
    if (l.guard >= 0)
      if (auto it = folders.find(l.guard); it != folders.end()) {
        --it->second.guards;
        tidy(it);
      }
    l.guard = -1;
    l.guard_path.clear();
  }

  bool set_guard(Listed& l, const std::string& dir, std::uint32_t mask) {
    if (l.guard >= 0 && l.guard_path == dir)
      if (auto it = folders.find(l.guard); it != folders.end() && (it->second.mask & mask) == mask) return true;
    int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), mask | IN_ONLYDIR | IN_MASK_ADD);
    if (wd >= 0) {
      // Counted before the old guard goes, so that a watch both share stays.
      Folder& f = folders.try_emplace(wd).first->second;
      if (f.path.empty()) f.at(dir);
      f.mask |= mask;
      ++f.guards;
    }
    drop_guard(l);
    if (wd < 0) return false;
    l.guard = wd;
    l.guard_path = dir;
    return true;
  }

  // Stops watching a listed folder's tree.
  void lose(Listed& l) {
    for (auto it = folders.begin(); it != folders.end();) {
      auto next = std::next(it);
      if (std::erase(it->second.trees, l.id) > 0) tidy(it);
      it = next;
    }
    for (auto it = unwatched.begin(); it != unwatched.end();) {
      auto next = std::next(it);
      std::erase(it->second, l.id);
      if (it->second.empty()) forget(it);
      it = next;
    }
    l.live = false;
    l.wd = -1;
    l.real.clear();
  }

  // Watches a listed folder whose path is missing or has just come back: the
  // tree its path leads to when the path is there (reporting what is in it
  // when `out` is given), otherwise the nearest existing folder above it.
  void revive(const std::string& path, Listed& l, std::vector<Report>* out) {
    // Each round goes one folder further down; the bound only matters while
    // the folders above are created and removed as fast as we look.
    for (int round = 0; round < 64; ++round) {
      struct stat st;
      if (::stat(path.c_str(), &st) == 0) {
        const std::string real = real_path(path).value_or(path);
        std::vector<std::string> found;
        int wd = S_ISDIR(st.st_mode) ? add_tree(real, l.id, out ? &found : nullptr) : add_file(real, l.id);
        // The parent tells when the path goes, or leads elsewhere.
        if (path != "/") set_guard(l, parent_of(path), wd >= 0 ? kParentMask : kWaitMask);
        if (wd < 0) return;
        l.live = true;
        l.wd = wd;
        l.dev = st.st_dev;
        l.ino = st.st_ino;
        l.real = real;
        add(out, real, IN_CREATE | (S_ISDIR(st.st_mode) ? IN_ISDIR : 0));
        add_found(out, found);
        return;
      }
      std::string above = parent_of(path);
      while (above != "/" && !is_dir(above)) above = parent_of(above);
      if (!set_guard(l, above, kWaitMask)) return;
      // The next folder down may have come before the guard was in place.
      if (::stat(step_toward(above, path).c_str(), &st) != 0) return;
    }
  }

  // After a change that may have moved a listed folder away, brought it back
  // or pointed its path elsewhere: the folder still at its path keeps its
  // watches; otherwise its removal is reported and its path is followed.
  void check(const std::string& path, Listed& l, std::vector<Report>* out) {
    if (l.live) {
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && st.st_dev == l.dev && st.st_ino == l.ino && folders.count(l.wd)) {
        if (path != "/") set_guard(l, parent_of(path), kParentMask);
        return;
      }
      lose(l);
      add_named(out, path, IN_DELETE_SELF);
    }
    revive(path, l, out);
  }

  // Watches at and below a folder that was moved describe another place now.
  void drop_below(const std::string& base) {
    for (auto it = folders.begin(); it != folders.end();) {
      if (under(it->second.path, base)) {
        ::inotify_rm_watch(inotify_fd, it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = unwatched.lower_bound(base); it != unwatched.end() && starts_with(it->first, base);) {
      auto next = std::next(it);
      if (under(it->first, base)) forget(it);
      it = next;
    }
  }

  // After lost events: every tree is walked again, so that folders made or
  // renamed meanwhile are watched under their present names, and watches of
  // folders no longer in a tree go.
  void rebuild(std::vector<Report>& out) {
    std::unordered_map<int, Folder> old;
    old.swap(folders);
    const std::set<std::string> was_unwatched = warned;
    unwatched.clear();
    looks.clear();
    for (auto& [path, l] : listed) {
      const bool was = l.live;
      l.live = false;
      l.wd = -1;
      l.real.clear();
      l.guard = -1;
      l.guard_path.clear();
      revive(path, l, nullptr);
      if (was != l.live) add_named(&out, path, l.live ? IN_CREATE | IN_ISDIR : IN_DELETE_SELF);
    }
    for (auto& [folder, wd] : linked) wd = add_linked(folder, nullptr);
    // Watching a folder again gives it its old descriptor.
    for (const auto& [wd, f] : old)
      if (!folders.count(wd)) ::inotify_rm_watch(inotify_fd, wd);
    newly_unwatched.clear();
    for (const auto& folder : was_unwatched)
      if (!unwatched.count(folder)) {
        warned.erase(folder);
        newly_watched.push_back(folder);
      }
    for (const auto& [folder, trees] : unwatched)
      if (!was_unwatched.count(folder)) newly_unwatched.push_back(folder);
  }

  // Listed folders that are missing or have no guard are looked for; folders
  // the limit keeps unwatched are looked at, and watched if watches are free
  // now. A first try that finds none free ends the tries.
  void look_again(std::vector<Report>& out) {
    for (auto& [path, l] : listed)
      if (!l.live || (l.guard < 0 && path != "/")) check(path, l, &out);
    for (auto it = unwatched.begin(); it != unwatched.end();) {
      auto next = std::next(it);
      if (!looks.count(it->first)) {
        // Gone: its parent's watch or look told.
        warned.erase(it->first);
        unwatched.erase(it);
      } else {
        look_at(it->first, out);
        if (!looks.count(it->first)) {
          warned.erase(it->first);
          unwatched.erase(it);
        }
      }
      it = next;
    }
    auto pending = unwatched;
    for (const auto& [folder, trees] : pending) {
      unwatched.erase(folder);
      std::vector<int> failed;
      for (int tree : trees) {
        int wd = tree == kLinked ? add_linked(folder, nullptr) : add_tree(folder, tree, nullptr);
        if (tree == kLinked) linked[folder] = wd;
        if (wd < 0) failed.push_back(tree);
      }
      if (!failed.empty()) {
        unwatched[folder] = failed;
        break;  // none free: the rest wait for the next look
      }
      // Watched now: what is kept of it goes, but not that of folders below
      // it that the limit keeps unwatched in turn.
      for (auto l = looks.lower_bound(folder); l != looks.end() && starts_with(l->first, folder);) {
        bool keep = !under(l->first, folder);
        for (const auto& [u, t] : unwatched) keep = keep || (u != folder && under(l->first, u));
        l = keep ? std::next(l) : looks.erase(l);
      }
      warned.erase(folder);
      newly_watched.push_back(folder);
      add(&out, folder, IN_ATTRIB | IN_ISDIR);
    }
    next_look = std::chrono::steady_clock::now() + kUnwatchedLookInterval;
  }

  bool must_look_again() const {
    if (!unwatched.empty()) return true;
    for (const auto& [path, l] : listed)
      if (!l.live || (l.guard < 0 && path != "/")) return true;
    return false;
  }

  // The name a search of the watched folders gives the path: under the
  // deepest watched folder whose tree holds it, the first watched when
  // several are one folder.
  std::string translate(const std::string& path) const {
    const std::string* given = nullptr;
    const std::string* real = nullptr;
    for (const auto& name : order) {
      auto it = listed.find(name);
      if (it == listed.end() || !it->second.live) continue;
      const std::string& r = it->second.real;
      if (under(path, r) && (!real || r.size() > real->size())) {
        given = &it->first;
        real = &r;
      }
    }
    if (!real || *given == *real) return path;
    std::string rest = *real == "/" ? path : path.substr(real->size());
    if (rest.empty()) return *given;
    if (rest.front() != '/') rest.insert(rest.begin(), '/');
    return *given == "/" ? rest : *given + rest;
  }

  void add_listed(const std::string& path) {
    auto [it, inserted] = listed.try_emplace(path);
    if (inserted) {
      it->second.id = next_id++;
      order.push_back(path);
    }
    if (!it->second.live) check(path, it->second, nullptr);
  }

  void remove_listed(const std::string& path) {
    auto it = listed.find(path);
    if (it == listed.end()) return;
    lose(it->second);
    drop_guard(it->second);
    listed.erase(it);
    std::erase(order, path);
  }

  void handle(const struct inotify_event* ev, std::vector<Report>& out) {
    if (ev->mask & IN_Q_OVERFLOW) {
      log_warn(kTarget, "[WatcherDirectories] Too many changes at once, some were not reported");
      // A listed folder may have gone or come back unseen, and anything in
      // the trees may have changed.
      rebuild(out);
      for (const auto& [path, l] : listed) out.push_back({path, IN_Q_OVERFLOW, true, true});
      return;
    }
    auto it = folders.find(ev->wd);
    if (it == folders.end()) return;
    if (ev->mask & IN_IGNORED) {
      folders.erase(it);
      for (auto& [path, l] : listed) {
        if (l.guard == ev->wd) l.guard = -1;
        if (l.guard == -1 || l.wd == ev->wd) check(path, l, &out);
      }
      return;
    }
    const std::string base = it->second.path;
    const std::vector<int> trees = it->second.trees;
    const bool is_linked = std::find(trees.begin(), trees.end(), kLinked) != trees.end();
    if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A sub-folder's removal was reported by its parent; a listed folder's
      // own is reported by check(), with its path. A linked folder's parent
      // may not be watched.
      if (is_linked) add(&out, base, ev->mask);
      if ((ev->mask & IN_MOVE_SELF) && !it->second.still_there()) drop_below(base);
      for (auto& [path, l] : listed)
        if (l.wd == ev->wd || l.guard == ev->wd || under(path, base)) check(path, l, &out);
      return;
    }
    if (!ev->len) {
      if (!trees.empty()) add(&out, base, ev->mask);  // a listed file
      return;
    }
    std::string path = join(base, ev->name);
    bool dir = (ev->mask & IN_ISDIR) != 0;
    if (dir && (ev->mask & IN_MOVED_FROM)) drop_below(path);
    if (!trees.empty()) {
      if (dir && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && !is_quiet(path)) {
        // What a folder moved in holds is its receiver's to look at, as with
        // the Mac's events; a new folder's entries made before it was
        // watched are reported as if they came after. A linked folder's new
        // sub-folder is watched once the receiver asks for it.
        std::vector<std::string> found;
        const bool made = (ev->mask & IN_CREATE) != 0;
        for (int tree : trees)
          if (tree != kLinked) add_tree(path, tree, made ? &found : nullptr);
        add(&out, path, ev->mask);
        add_found(&out, found);
      } else {
        add(&out, path, ev->mask);
      }
    }
    if (ev->mask & (IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM))
      for (auto& [listed_path, l] : listed)
        if (under(listed_path, path)) check(listed_path, l, &out);
  }

  // Hands the reports to the callback under the names the folders were watched by.
  bool report(std::vector<Report>& out) {
    for (auto& r : out) {
      if (stopping) return false;
      (*callback)(WatchEvent{{std::move(r.path)}, r.mask, r.must_scan});
    }
    return true;
  }

  void name_reports(std::vector<Report>& out) const {
    for (auto& r : out)
      if (!r.named) r.path = translate(r.path);
  }

  // Milliseconds until the next look at unwatched folders; -1 for none.
  int look_timeout() {
    std::lock_guard lock(mutex);
    if (!must_look_again()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_look - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
  }

  // Reads and reports what the kernel has queued; false once stopping.
  bool read_events(char* buf, std::size_t size, std::vector<Report>& out) {
    ssize_t n = ::read(inotify_fd, buf, size);
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
    for (char* p = buf; p < buf + n && !stopping;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      out.clear();
      {
        std::lock_guard lock(mutex);
        handle(ev, out);
        name_reports(out);
        say_limits();
      }
      if (!report(out)) return false;
      p += sizeof(struct inotify_event) + ev->len;
    }
    return true;
  }

  void run() {
    alignas(struct inotify_event) char buf[64 * 1024];
    pollfd fds[3] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    std::vector<Report> out;
    while (!stopping) {
      fds[0].revents = fds[1].revents = fds[2].revents = 0;
      if (::poll(fds, 3, look_timeout()) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[2].revents) {
        std::uint64_t n;
        [[maybe_unused]] auto r = ::read(wake_fd, &n, sizeof n);
        out.clear();
        {
          std::lock_guard lock(mutex);
          out.swap(pending);
          name_reports(out);
        }
        if (!report(out)) return;
      }
      if (fds[0].revents && !read_events(buf, sizeof buf, out)) return;
      // Due also while changes keep coming.
      if (look_timeout() == 0) {
        out.clear();
        {
          std::lock_guard lock(mutex);
          look_again(out);
          name_reports(out);
          say_limits();
        }
        if (!report(out)) return;
      }
    }
  }
};

std::unique_ptr<FsNotifier> FsNotifier::create(Callback callback, std::vector<std::string> quiet) {
  int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return nullptr;
  ::close(fd);
  // Trees are walked by their link-resolved paths.
  std::set<std::string> resolved;
  for (const auto& q : quiet) resolved.insert(real_path(q).value_or(q));
  return std::unique_ptr<FsNotifier>(new FsNotifier(std::move(callback), std::move(resolved)));
}

FsNotifier::FsNotifier(Callback callback, std::set<std::string> quiet)
    : callback_(std::move(callback)), quiet_(std::move(quiet)) {}

FsNotifier::~FsNotifier() { stream_.reset(); }

// Starts the stream over the whole list when none runs (a failure to start is
// ignored; the next watch tries again).
void FsNotifier::ensure_stream() {
  if (stream_ || list_.empty()) return;
  auto s = std::make_unique<Stream>();
  s->callback = &callback_;
  s->quiet = &quiet_;
  s->inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  s->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->inotify_fd < 0 || s->stop_fd < 0 || s->wake_fd < 0) return;
  for (const auto& e : list_) s->add_listed(utils::normalize_path(e.given));
  s->set_linked(linked_, nullptr);
  s->say_limits();
  Stream* raw = s.get();
  s->thread = std::thread([raw] { raw->run(); });
  stream_ = std::move(s);
  ++streams_started_;
}

std::optional<WatchError> FsNotifier::watch(const std::string& path) {
  std::lock_guard lock(mutex_);
  struct stat st;
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
    return error(WatchError::Kind::PathNotFound, path);
  auto canonical = real_path(path);
  if (!canonical) return error(WatchError::Kind::Io, path, std::strerror(errno));
  if (!utils::is_valid_utf8(path)) return error(WatchError::Kind::PathNotFound, path);
  list_.push_back({path, *canonical});
  recursive_marks_.insert(*canonical);
  if (stream_) {
    std::lock_guard tables(stream_->mutex);
    stream_->add_listed(utils::normalize_path(path));
    stream_->say_limits();
    stream_->wake();
  } else {
    ensure_stream();
  }
  return std::nullopt;
}

std::optional<WatchError> FsNotifier::unwatch(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::optional<std::string> resolved;
  if (utils::is_valid_utf8(path)) resolved = real_path(path);
  // A folder that has gone cannot be resolved any more, and one whose path
  // leads elsewhere now resolves to another folder; their entries are still
  // found by the name they were watched under, so they do not stay watched.
  std::set<std::string> forms;
  if (resolved) forms.insert(*resolved);
  for (const auto& e : list_)
    if (utils::path_equal(e.given, path)) forms.insert(e.resolved);
  std::set<std::string> gone;
  for (const auto& e : list_)
    if (forms.count(e.resolved)) gone.insert(utils::normalize_path(e.given));
  std::erase_if(list_, [&](const Entry& e) { return forms.count(e.resolved) > 0; });
  bool marked = false;
  for (const auto& f : forms) marked |= recursive_marks_.erase(f) > 0;
  if (list_.empty()) {
    stream_.reset();
  } else if (stream_) {
    std::lock_guard tables(stream_->mutex);
    for (const auto& g : gone) stream_->remove_listed(g);
  } else {
    ensure_stream();
  }
  if (!resolved || !marked) return error(WatchError::Kind::WatchNotFound, path);
  return std::nullopt;
}

void FsNotifier::follow(const std::vector<std::string>& folders) {
  std::lock_guard lock(mutex_);
  linked_ = folders;
  if (!stream_) return;
  std::lock_guard tables(stream_->mutex);
  stream_->set_linked(linked_, &stream_->pending);
  stream_->say_limits();
  stream_->wake();
}

std::vector<std::string> FsNotifier::watched() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : list_) out.push_back(e.resolved);
  return out;
}

std::uint64_t FsNotifier::streams_started() const {
  std::lock_guard lock(mutex_);
  return streams_started_;
}

}  // namespace fontdock::context
