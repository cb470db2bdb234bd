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
  std::atomic<bool> stopping{false};
  std::thread thread;
  Callback* callback = nullptr;
  const std::set<std::string>* quiet = nullptr;
  std::mutex mutex;  // folders and listed
  std::unordered_map<int, Folder> folders;  // by watch descriptor
  std::map<std::string, Listed> listed;
  int next_id = 0;

  ~Stream() {
    if (thread.joinable()) {
      stopping = true;
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof one);
      thread.join();
    }
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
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
    if (wd < 0) return wd;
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
      for (auto& [path, l] : listed) check(path, l, &out);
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
        std::vector<std::string> found;
        for (int tree : trees) add_tree(path, tree, &found);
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

  void run() {
    alignas(struct inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    std::vector<Report> out;
    while (!stopping) {
      fds[0].revents = fds[1].revents = 0;
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      ssize_t n = ::read(inotify_fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return;
      }
      for (char* p = buf; p < buf + n && !stopping;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        out.clear();
        {
          std::lock_guard lock(mutex);
          handle(ev, out);
        }
        for (auto& r : out) {
          if (stopping) return;
          (*callback)(WatchEvent{{std::move(r.path)}, r.mask, r.must_scan});
        }
        p += sizeof(struct inotify_event) + ev->len;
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
  if (s->inotify_fd < 0 || s->stop_fd < 0) return;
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
    stream_->add_listed(*canonical);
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
