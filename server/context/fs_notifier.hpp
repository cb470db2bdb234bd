#pragma once
// The file-system change notifier under the folder watcher: inotify over every
// watched folder and all its sub-folders (also those created later), reporting
// the full path of each changed entry on a thread of its own. Every watch and
// unwatch stops that thread and starts a new one over the whole list.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fontdock::context {

struct WatchEvent {
  std::vector<std::string> paths;
  std::uint32_t mask = 0;  // inotify's description of the change; receivers ignore it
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
  // holds back further changes (and a stop) until it returns.
  using Callback = std::function<void(WatchEvent)>;

  // Empty when inotify is not available.
  static std::unique_ptr<FsNotifier> create(Callback callback);
  ~FsNotifier();
  FsNotifier(const FsNotifier&) = delete;
  FsNotifier& operator=(const FsNotifier&) = delete;

  std::optional<WatchError> watch(const std::string& path);
  std::optional<WatchError> unwatch(const std::string& path);

  // Link-resolved folders currently in the stream's list (a folder watched twice is listed twice).
  std::vector<std::string> watched() const;
  // Number of event streams started so far (each watch or unwatch starts one).
  std::uint64_t streams_started() const { return streams_started_; }

 private:
  explicit FsNotifier(Callback callback);
  struct Stream;
  struct Entry {
    std::string given;     // as the caller named it
    std::string resolved;  // absolute, links resolved
  };

  void stop_stream();
  void start_stream();

  Callback callback_;
  std::vector<Entry> list_;
  std::set<std::string> recursive_marks_;  // canonical paths
  std::unique_ptr<Stream> stream_;
  std::uint64_t streams_started_ = 0;
};

}  // namespace fontdock::context
