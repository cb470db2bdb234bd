#include "server/context/fs_notifier.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "server/utils/debug_form.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/text.hpp"
#include "server/utils/path_key.hpp"

namespace fontdock::context {

namespace {

constexpr std::string_view kTarget = "vellox_service_core::server::context::watcher_directories";

// File events; writes count when the file is closed, so a log file kept open
// under a watched folder raises nothing.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;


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
  if (!e.message.empty()) out += "(" + utils::to_debug(e.message) + ")";
  out += ", paths: " + utils::to_debug(e.paths) + " }";
  return out;
}

// One running event stream: an inotify instance over the listed folders and
// the thread that reads it.
struct FsNotifier::Stream {
  int inotify_fd = -1;
  int stop_fd = -1;
  std::atomic<bool> stopping{false};
  std::thread thread;
  Callback* callback = nullptr;
  std::unordered_map<int, std::string> folder_of;  // watch descriptor -> folder path
  std::unordered_set<int> roots;
  // Parent folders of the listed folders: a folder that some process still
  // uses (as its working directory, say) raises no event of its own when it is
  // removed, so its removal is taken from its parent.
  std::unordered_map<int, std::vector<std::string>> listed_children;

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

  // Watches a folder and every folder below it; appends the entries found
  // when `found` is given (a folder that appeared after its contents did).
  int add_tree(const std::string& folder, std::vector<std::string>* found) {
    int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return wd;
    if (!folder_of.emplace(wd, folder).second) return wd;  // reached already through another root
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return wd;
    while (struct dirent* ent = ::readdir(dir)) {
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      std::string child = join(folder, name);
      bool is_dir = ent->d_type == DT_DIR;
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (found) found->push_back(child);
      if (is_dir) add_tree(child, found);
    }
    ::closedir(dir);
    return wd;
  }

  void add_root(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return;
    if (auto slash = path.rfind('/'); slash != std::string::npos && slash + 1 < path.size()) {
      std::string parent = slash == 0 ? "/" : path.substr(0, slash);
      int pwd = ::inotify_add_watch(inotify_fd, parent.c_str(), IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR | IN_MASK_ADD);
      if (pwd >= 0) listed_children[pwd].push_back(path);
    }
    if (S_ISDIR(st.st_mode)) {
      if (int wd = add_tree(path, nullptr); wd >= 0) roots.insert(wd);
      return;
    }
    int wd = ::inotify_add_watch(inotify_fd, path.c_str(), kMask);
    if (wd >= 0 && folder_of.emplace(wd, path).second) roots.insert(wd);
  }

  void report(std::string path, std::uint32_t mask) { (*callback)(WatchEvent{{std::move(path)}, mask}); }

  void handle(const struct inotify_event* ev) {
    if (ev->mask & IN_Q_OVERFLOW) {
      log_warn(kTarget, "[WatcherDirectories] Too many changes at once, some were not reported");
      return;
    }
    if (ev->mask & IN_IGNORED) {
      listed_children.erase(ev->wd);
      roots.erase(ev->wd);
      folder_of.erase(ev->wd);
      return;
    }
    auto it = folder_of.find(ev->wd);
    if (it == folder_of.end()) {
      // Only the parent of a listed folder: report the listed folder's removal.
      auto listed = listed_children.find(ev->wd);
      if (listed == listed_children.end() || !ev->len || !(ev->mask & (IN_DELETE | IN_MOVED_FROM))) return;
      std::string_view name = ev->name;
      for (const auto& child : listed->second)
        if (std::string_view(child).substr(child.rfind('/') + 1) == name) report(child, ev->mask);
      return;
    }
    std::string path = ev->len ? join(it->second, ev->name) : it->second;
    if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A sub-folder's removal was reported by its parent; a listed folder's
      // own removal is reported here, with its path.
      bool root = roots.count(ev->wd) > 0;
      if (ev->mask & IN_MOVE_SELF) {
        ::inotify_rm_watch(inotify_fd, ev->wd);
        roots.erase(ev->wd);
        folder_of.erase(ev->wd);
      }
      if (root) report(std::move(path), ev->mask);
      return;
    }
    if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
      std::vector<std::string> found;
      add_tree(path, &found);
      report(path, ev->mask);
      for (auto& p : found) {
        if (stopping) return;
        report(std::move(p), IN_CREATE);
      }
      return;
    }
    if ((ev->mask & IN_ISDIR) && (ev->mask & IN_MOVED_FROM)) {
      // The folder's watches now describe another place; drop them.
      std::string prefix = path + "/";
      for (auto i = folder_of.begin(); i != folder_of.end();) {
        if (i->second == path || i->second.compare(0, prefix.size(), prefix) == 0) {
          ::inotify_rm_watch(inotify_fd, i->first);
          roots.erase(i->first);
          i = folder_of.erase(i);
        } else {
          ++i;
        }
      }
    }
    report(std::move(path), ev->mask);
  }

  void run() {
    alignas(struct inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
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
        handle(ev);
        p += sizeof(struct inotify_event) + ev->len;
      }
    }
  }
};

std::unique_ptr<FsNotifier> FsNotifier::create(Callback callback) {
  int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return nullptr;
  ::close(fd);
  return std::unique_ptr<FsNotifier>(new FsNotifier(std::move(callback)));
}

FsNotifier::FsNotifier(Callback callback) : callback_(std::move(callback)) {}

FsNotifier::~FsNotifier() { stop_stream(); }

void FsNotifier::stop_stream() { stream_.reset(); }

void FsNotifier::start_stream() {
  if (list_.empty()) return;
  auto s = std::make_unique<Stream>();
  s->callback = &callback_;
  s->inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  s->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->inotify_fd < 0 || s->stop_fd < 0) return;  // the stream does not start; nothing else to do
  for (const auto& e : list_) s->add_root(e.resolved);
  Stream* raw = s.get();
  s->thread = std::thread([raw] { raw->run(); });
  stream_ = std::move(s);
  ++streams_started_;
}

std::optional<WatchError> FsNotifier::watch(const std::string& path) {
  stop_stream();
  std::optional<WatchError> result;
  struct stat st;
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
    result = error(WatchError::Kind::PathNotFound, path);
  } else if (auto canonical = real_path(path); !canonical) {
    result = error(WatchError::Kind::Io, path, std::strerror(errno));
  } else if (!utils::is_valid_utf8(path)) {
    result = error(WatchError::Kind::PathNotFound, path);
  } else {
    list_.push_back({path, *canonical});
    recursive_marks_.insert(*canonical);
  }
  start_stream();
  return result;
}

std::optional<WatchError> FsNotifier::unwatch(const std::string& path) {
  stop_stream();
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
  start_stream();
  if (!resolved || !marked) return error(WatchError::Kind::WatchNotFound, path);
  return std::nullopt;
}

std::vector<std::string> FsNotifier::watched() const {
  std::vector<std::string> out;
  for (const auto& e : list_) out.push_back(e.resolved);
  return out;
}

}  // namespace fontdock::context
