#pragma once
// The file-system change notifier under the folder watcher: inotify over every
// watched folder and all its sub-folders (also those created later), reporting
// the full path of each changed entry on a thread of its own.
//
// inotify follows inodes, the Mac's file events follow paths. So a watched
// folder that goes away (deleted, or moved with one of its parents) is waited
// for at the nearest folder above it that still exists, and when its path is
// back it is watched again and everything already in it is reported.
//
// A watch or unwatch changes only the watches of its own folder tree; the
// stream runs on, from the first watched folder until the last is unwatched.
//
// A watched folder is followed by its path, whatever that path leads to now:
// when it becomes a link, stops being one or is pointed elsewhere, the tree
// it leads to is watched instead, and the path is reported.
//
// Paths are reported under the name a folder was watched by, as a search of
// that folder names them, also when the folder is a link. Folders that links
// inside the watched ones lead to are watched one by one when the receiver
// asks (follow()); their changes are reported by their link-resolved paths.
//
// A folder that cannot be watched because the watch limit is reached is named
// once in a WARN line (several at once in one line) and looked at every
// kUnwatchedLookInterval instead: what changed in it since the last look is
// reported as if it had been watched. It is watched once watches are free
// again, with an INFO line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace fontdock::context {

inline constexpr std::chrono::seconds kUnwatchedLookInterval{2};

struct WatchEvent {
  std::vector<std::string> paths;
  std::uint32_t mask = 0;  // inotify's description of the change; receivers ignore it
  // Changes below these paths may have gone unreported (the kernel's queue
  // overflowed): what they hold has to be looked at again.
  bool must_scan = false;
  // Folders were watched anew: what the watched folders reach may differ.
  bool rewatched = false;
};

// Events merged into one: each path once, in the order first seen.
class ChangeSet {
 public:
  // Takes the event's paths while fewer than `limit` are held; false when
  // some had to be left out.
  bool add(WatchEvent ev, std::size_t limit);
  std::size_t size() const { return event_.paths.size(); }
  bool empty() const { return event_.paths.empty() && !event_.must_scan && !event_.rewatched; }
  void ask_scan() { event_.must_scan = true; }
  bool must_scan() const { return event_.must_scan; }
  WatchEvent take();

 private:
  WatchEvent event_;
  std::unordered_set<std::string> seen_;
};

struct WatchError {
  enum class Kind { PathNotFound, WatchNotFound, Io };
  Kind kind;
  std::vector<std::string> paths;
  std::string message;  // the system's text, for Io
};

// Structured debug form for the log lines.
std::string debug_text(const WatchError& e);

class FsNotifier {
 public:
  // Called on the notifier's thread for every change; it may block, which
  // holds back further changes until it returns (but not a watch or unwatch).
  using Callback = std::function<void(WatchEvent)>;

  // Empty when inotify is not available. The contents of `quiet` folders met
  // inside a watched tree are not watched (our own previews: nobody needs
  // their changes, and during a scan they would flood the kernel's queue); a
  // quiet folder that is itself watched is watched as usual.
  static std::unique_ptr<FsNotifier> create(Callback callback, std::vector<std::string> quiet = {});
  ~FsNotifier();
  FsNotifier(const FsNotifier&) = delete;
  FsNotifier& operator=(const FsNotifier&) = delete;

  std::optional<WatchError> watch(const std::string& path);
  std::optional<WatchError> unwatch(const std::string& path);
  // Watches these link-resolved folders, each alone, in place of those given
  // before. What the ones not watched before hold beside sub-folders is
  // reported, since it may have come before they were watched.
  void follow(const std::vector<std::string>& folders);

  // Link-resolved folders currently in the stream's list (a folder watched twice is listed twice).
  std::vector<std::string> watched() const;
  // Number of event streams started so far: one per stretch of time with something watched.
  std::uint64_t streams_started() const;

  struct Entry {
    std::string given;     // as the caller named it
    std::string resolved;  // absolute, links resolved when it was watched
  };

 private:
  FsNotifier(Callback callback, std::set<std::string> quiet);
  struct Stream;

  void ensure_stream();

  Callback callback_;
  std::set<std::string> quiet_;  // link-resolved
  mutable std::mutex mutex_;  // one watch or unwatch at a time
  std::vector<Entry> list_;
  std::vector<std::string> linked_;  // folders watched one by one (follow())
  std::set<std::string> recursive_marks_;  // canonical paths
  std::unique_ptr<Stream> stream_;
  std::uint64_t streams_started_ = 0;
};

}  // namespace fontdock::context
