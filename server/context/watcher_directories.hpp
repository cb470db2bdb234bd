#pragma once
// The folder watcher: the watched folders of every source tag and the change
// notifier over all of them, whose events go into the watch event channel
// (capacity 100) for the catalogue's event loop. The notifier never waits for
// room: while the channel is full, further changes gather in a backlog, one
// entry per path, which the loop takes at once. So the kernel's queue is read
// on even while the loop waits for the catalogue (during the start-up scan).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/context/fs_notifier.hpp"
#include "server/utils/get_font_dirs.hpp"
#include "server/utils/path_key.hpp"

namespace fontdock::context {

inline constexpr std::size_t kWatchEventCapacity = 100;
// Distinct paths the backlog keeps; beyond them it keeps only that the
// folders must be looked at again.
inline constexpr std::size_t kWatchBacklogPaths = 16384;

// The receiving end of the watch event channel.
class WatchEventReceiver {
 public:
  struct Channel;
  explicit WatchEventReceiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  // The next event; empty once the channel is closed. Once the channel is
  // drained, the backlog comes as one event.
  boost::asio::awaitable<std::optional<WatchEvent>> receive();
  // The next event if one is there, without waiting.
  std::optional<WatchEvent> try_receive();
  // Later events are dropped by the sender instead of waiting for room.
  void close();
  // Whether the changes waiting beyond the channel ask for a look through the folders.
  bool asks_scan() const;
  // Has the notifier watch these folders as well (the folders that links in
  // the watched ones lead to), in place of those given before; nothing once
  // the watcher is gone.
  void follow(const std::vector<std::string>& folders);

 private:
  std::shared_ptr<Channel> channel_;
};

class WatcherDirectories {
 public:
  // Creates the channel and the notifier (whose callback holds the only
  // sending end). The caller starts the event loop on take_receiver().
  explicit WatcherDirectories(const boost::asio::any_io_executor& ex);
  ~WatcherDirectories();
  WatcherDirectories(const WatcherDirectories&) = delete;
  WatcherDirectories& operator=(const WatcherDirectories&) = delete;

  // Returns the folders that could not be watched.
  std::vector<std::string> register_directories(const std::vector<utils::DirectoryGroup>& groups);
  void unregister_directories(const std::string& tag);
  bool is_watching(std::string_view path) const;

  // The receiving end, once.
  std::optional<WatchEventReceiver> take_receiver();

  std::unordered_map<std::string, std::unordered_set<utils::PathKey>> directories;
  std::unique_ptr<FsNotifier> watcher;  // empty when the notifier could not be created

 private:
  struct Sender;
  std::shared_ptr<WatchEventReceiver::Channel> channel_;
  std::shared_ptr<Sender> sender_;
  bool receiver_taken_ = false;
};

}  // namespace fontdock::context
