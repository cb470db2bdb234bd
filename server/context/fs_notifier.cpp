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
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>

#include "server/utils/debug_form.hpp"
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
// The parent of a watched folder: the folder leaving it, or the parent itself
// going. A folder that some process still uses (as its working directory,
// say) raises no removal event of its own, so the parent tells.
constexpr std::uint32_t kParentMask = IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;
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

// The running event stream: one inotify instance over the trees of the listed
// folders, and the thread that reads it. Its tables are shared by that thread
// and the watch and unwatch calls; the thread never holds the lock while it
// reports, since reporting may wait for room in the channel.
struct FsNotifier::Stream {
  // One inotify watch. A folder can belong to several trees (a listed folder
  // inside another) and at the same time stand guard for listed folders below.
  struct Folder {
    std::string path;
    std::vector<int> trees;  // ids of the listed folders whose tree holds it
    int guards = 0;          // listed folders it stands guard for
    std::uint32_t mask = 0;  // events asked for
  };
  // One listed folder, by its link-resolved path.
  struct Listed {
    int id = 0;
    bool live = false;  // its tree is watched; otherwise its path is missing and it is waited for
    int wd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    int guard = -1;  // its parent while live, else the nearest existing folder above it
    std::string guard_path;
  };
  struct Report {
    std::string path;
    std::uint32_t mask;
    bool must_scan = false;
  };

  int inotify_fd = -1;
  int stop_fd = -1;
  int wake_fd = -1;  // a watch or unwatch may have changed when to look again
  std::atomic<bool> stopping{false};
  std::thread thread;
  Callback* callback = nullptr;
  const std::set<std::string>* quiet = nullptr;
  std::mutex mutex;  // folders and listed
  std::unordered_map<int, Folder> folders;  // by watch descriptor
  std::map<std::string, Listed> listed;
  int next_id = 0;
  std::vector<FsNotifier::Name> names;  // in the order watched
  // Folders that the watch limit keeps unwatched, with the trees they belong
  // to; looked at again every kUnwatchedLookInterval.
  std::map<std::string, std::vector<int>> unwatched;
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

  // A folder can be reported both by its parent's tree and as a listed folder
  // that came back; once is enough.
  static void add(std::vector<Report>* out, std::string path, std::uint32_t mask) {
    if (!out) return;
    for (const auto& r : *out)
      if (r.path == path) return;
    out->push_back({std::move(path), mask});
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
    f.path = folder;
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
    f.path = path;
    f.mask = kMask;
    if (std::find(f.trees.begin(), f.trees.end(), tree) == f.trees.end()) f.trees.push_back(tree);
    return wd;
  }

  // The folder and all below it go unwatched until watches are free again.
  void out_of_watches(const std::string& folder, int tree) {
    auto [it, fresh] = unwatched.try_emplace(folder);
    if (std::find(it->second.begin(), it->second.end(), tree) == it->second.end()) it->second.push_back(tree);
    if (!fresh) return;
    if (unwatched.size() == 1) next_look = std::chrono::steady_clock::now() + kUnwatchedLookInterval;
    log_warn(kTarget,
             "[WatcherDirectories] Cannot watch {}: the limit of inotify watches is reached "
             "(/proc/sys/fs/inotify/max_user_watches); what it holds is looked at every {} s instead",
             utils::to_debug(translate(folder)), kUnwatchedLookInterval.count());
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
      if (f.path.empty()) f.path = dir;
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
      std::erase(it->second, l.id);
      it = it->second.empty() ? unwatched.erase(it) : std::next(it);
    }
    l.live = false;
    l.wd = -1;
  }

  // Watches a listed folder whose path is missing or has just come back: its
  // tree when the path is there (reporting what is in it when `out` is
  // given), otherwise the nearest existing folder above it.
  void revive(const std::string& path, Listed& l, std::vector<Report>* out) {
    // Each round goes one folder further down; the bound only matters while
    // the folders above are created and removed as fast as we look.
    for (int round = 0; round < 64; ++round) {
      struct stat st;
      if (::stat(path.c_str(), &st) == 0) {
        std::vector<std::string> found;
        int wd = S_ISDIR(st.st_mode) ? add_tree(path, l.id, out ? &found : nullptr) : add_file(path, l.id);
        if (path != "/") set_guard(l, parent_of(path), wd >= 0 ? kParentMask : kWaitMask);
        if (wd < 0) return;
        l.live = true;
        l.wd = wd;
        l.dev = st.st_dev;
        l.ino = st.st_ino;
        add(out, path, IN_CREATE | (S_ISDIR(st.st_mode) ? IN_ISDIR : 0));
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

  // After a change that may have moved a listed folder away or brought it
  // back: the folder still at its path keeps its watches; otherwise its
  // removal is reported and its path is followed.
  void check(const std::string& path, Listed& l, std::vector<Report>* out) {
    if (l.live) {
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && st.st_dev == l.dev && st.st_ino == l.ino && folders.count(l.wd)) {
        if (path != "/") set_guard(l, parent_of(path), kParentMask);
        return;
      }
      lose(l);
      add(out, path, IN_DELETE_SELF);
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
    std::erase_if(unwatched, [&](const auto& u) { return under(u.first, base); });
  }

  // After lost events: every tree is walked again, so that folders made or
  // renamed meanwhile are watched under their present names, and watches of
  // folders no longer in a tree go.
  void rebuild(std::vector<Report>& out) {
    std::unordered_map<int, Folder> old;
    old.swap(folders);
    for (auto& [path, l] : listed) {
      const bool was = l.live;
      l.live = false;
      l.wd = -1;
      l.guard = -1;
      l.guard_path.clear();
      revive(path, l, nullptr);
      if (was != l.live) add(&out, path, l.live ? IN_CREATE | IN_ISDIR : IN_DELETE_SELF);
    }
    // Watching a folder again gives it its old descriptor.
    for (const auto& [wd, f] : old)
      if (!folders.count(wd)) ::inotify_rm_watch(inotify_fd, wd);
  }

  // Folders kept unwatched by the watch limit, and listed folders without a
  // guard: watched if watches are free now, and reported either way, so that
  // their receiver looks at what they hold.
  void look_again(std::vector<Report>& out) {
    auto pending = std::move(unwatched);
    unwatched.clear();
    for (auto& [path, l] : listed)
      if (!l.live || (l.guard < 0 && path != "/")) check(path, l, &out);
    for (const auto& [folder, trees] : pending) {
      if (!is_dir(folder)) continue;  // gone: its parent's watch told
      for (int tree : trees) add_tree(folder, tree, nullptr);
      if (!unwatched.count(folder))
        log_info(kTarget, "[WatcherDirectories] Watching {} now that watches are free",
                 utils::to_debug(translate(folder)));
      add(&out, folder, IN_ATTRIB | IN_ISDIR);
    }
    next_look = std::chrono::steady_clock::now() + kUnwatchedLookInterval;
  }

  bool must_look_again() const {
    if (!unwatched.empty()) return true;
    for (const auto& [path, l] : listed)
      if (l.guard < 0 && path != "/") return true;
    return false;
  }

  // The name a search of the watched folders gives the path: under the
  // deepest watched folder that holds it, the first watched when several are
  // one folder.
  std::string translate(const std::string& path) const {
    const FsNotifier::Name* best = nullptr;
    for (const auto& n : names)
      if (under(path, n.resolved) && (!best || n.resolved.size() > best->resolved.size())) best = &n;
    if (!best || best->given == best->resolved) return path;
    std::string rest = best->resolved == "/" ? path : path.substr(best->resolved.size());
    if (rest.empty()) return best->given;
    if (rest.front() != '/') rest.insert(rest.begin(), '/');
    return best->given == "/" ? rest : best->given + rest;
  }

  void add_listed(const std::string& path) {
    auto [it, inserted] = listed.try_emplace(path);
    if (inserted) it->second.id = next_id++;
    if (!it->second.live) check(path, it->second, nullptr);
  }

  void remove_listed(const std::string& path) {
    auto it = listed.find(path);
    if (it == listed.end()) return;
    lose(it->second);
    drop_guard(it->second);
    listed.erase(it);
  }

  void handle(const struct inotify_event* ev, std::vector<Report>& out) {
    if (ev->mask & IN_Q_OVERFLOW) {
      log_warn(kTarget, "[WatcherDirectories] Too many changes at once, some were not reported");
      // A listed folder may have gone or come back unseen, and anything in
      // the trees may have changed.
      rebuild(out);
      for (const auto& [path, l] : listed) out.push_back({path, IN_Q_OVERFLOW, true});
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
    if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A sub-folder's removal was reported by its parent; a listed folder's
      // own is reported by check(), with its path.
      if (ev->mask & IN_MOVE_SELF) drop_below(base);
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
        // watched are reported as if they came after.
        std::vector<std::string> found;
        const bool made = (ev->mask & IN_CREATE) != 0;
        for (int tree : trees) add_tree(path, tree, made ? &found : nullptr);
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
    for (auto& r : out) r.path = translate(r.path);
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
      }
      if (fds[0].revents && !read_events(buf, sizeof buf, out)) return;
      // Due also while changes keep coming.
      if (look_timeout() == 0) {
        out.clear();
        {
          std::lock_guard lock(mutex);
          look_again(out);
          name_reports(out);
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

namespace {

// The names watched folders are reported by; a link's under its own name.
std::vector<FsNotifier::Name> names_of(const std::vector<FsNotifier::Entry>& list) {
  std::vector<FsNotifier::Name> out;
  for (const auto& e : list)
    out.push_back({e.resolved, utils::path_equal(e.given, e.resolved) ? e.resolved : utils::normalize_path(e.given)});
  return out;
}

}  // namespace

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
  s->names = names_of(list_);
  for (const auto& e : list_) s->add_listed(e.resolved);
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
    stream_->names = names_of(list_);
    stream_->add_listed(*canonical);
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stream_->wake_fd, &one, sizeof one);
  } else {
    ensure_stream();
  }
  return std::nullopt;
}

std::optional<WatchError> FsNotifier::unwatch(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::optional<std::string> resolved;
  if (utils::is_valid_utf8(path)) resolved = real_path(path);
  // A folder that has gone cannot be resolved any more; its entries are still
  // found by the name it was watched under, so it does not stay watched.
  std::set<std::string> forms;
  if (resolved) forms.insert(*resolved);
  else
    for (const auto& e : list_)
      if (utils::path_equal(e.given, path)) forms.insert(e.resolved);
  std::erase_if(list_, [&](const Entry& e) { return forms.count(e.resolved) > 0; });
  bool marked = false;
  for (const auto& f : forms) marked |= recursive_marks_.erase(f) > 0;
  if (list_.empty()) {
    stream_.reset();
  } else if (stream_) {
    std::lock_guard tables(stream_->mutex);
    stream_->names = names_of(list_);
    for (const auto& f : forms) stream_->remove_listed(f);
  } else {
    ensure_stream();
  }
  if (!resolved || !marked) return error(WatchError::Kind::WatchNotFound, path);
  return std::nullopt;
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
