#include "server/context/watcher_directories.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "server/utils/debug_form.hpp"
#include "server/utils/env.hpp"
#include "server/utils/logging.hpp"

namespace fontdock::context {

namespace asio = boost::asio;
using utils::dbg;

namespace {
constexpr std::string_view kTarget = "vellox_service_core::server::context::watcher_directories";
}

using ChannelBase = asio::experimental::concurrent_channel<void(boost::system::error_code, WatchEvent)>;

// Changes that found the channel full. The event loop reads the current state
// of each path, so a path changed twice needs looking at once.
class Backlog {
 public:
  bool empty() const { return changes_.empty(); }
  bool asks_scan() const { return changes_.must_scan(); }
  void add(WatchEvent ev) {
    if (changes_.add(std::move(ev), kWatchBacklogPaths) || full_) return;
    // What is missed is found by looking at the folders again, and the
    // folders' own removal by looking at them.
    log_warn(kTarget, "[WatcherDirectories] Too many changes at once, some were not reported");
    full_ = true;
    changes_.ask_scan();
  }
  WatchEvent take() {
    full_ = false;
    return changes_.take();
  }

 private:
  ChangeSet changes_;
  bool full_ = false;
};

struct WatchEventReceiver::Channel : ChannelBase {
  using ChannelBase::ChannelBase;
  std::mutex mutex;  // the backlog, and the order of channel and backlog
  Backlog backlog;
  std::mutex notifier_mutex;
  FsNotifier* notifier = nullptr;  // while the watcher lives
};

std::optional<WatchEvent> WatchEventReceiver::try_receive() {
  std::optional<WatchEvent> got;
  // Under the senders' lock: whatever reached the backlog came after
  // everything in the channel.
  std::lock_guard lock(channel_->mutex);
  channel_->try_receive([&](boost::system::error_code ec, WatchEvent ev) {
    if (!ec) got = std::move(ev);
  });
  if (!got && !channel_->backlog.empty()) got = channel_->backlog.take();
  return got;
}

asio::awaitable<std::optional<WatchEvent>> WatchEventReceiver::receive() {
  if (auto ev = try_receive()) co_return ev;
  // Nothing in the backlog: the next change goes into the channel.
  auto [ec, ev] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(ev);
}

void WatchEventReceiver::close() { channel_->close(); }

bool WatchEventReceiver::asks_scan() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->backlog.asks_scan();
}

void WatchEventReceiver::follow(const std::vector<std::string>& folders) {
  std::lock_guard lock(channel_->notifier_mutex);
  if (channel_->notifier) channel_->notifier->follow(folders);
}

// The notifier's callback: never waits, so the notifier keeps reading the
// kernel's queue however long the event loop is held up; drops events only
// once the channel is closed.
struct WatcherDirectories::Sender {
  std::shared_ptr<WatchEventReceiver::Channel> channel;

  void send(WatchEvent ev) {
    if (!channel->is_open()) return;
    std::lock_guard lock(channel->mutex);
    // Once something waits in the backlog, later changes queue behind it.
    if (channel->backlog.empty() && channel->try_send(boost::system::error_code{}, ev)) return;
    channel->backlog.add(std::move(ev));
  }
};

WatcherDirectories::WatcherDirectories(const asio::any_io_executor& ex)
    : channel_(std::make_shared<WatchEventReceiver::Channel>(ex, kWatchEventCapacity)),
      sender_(std::make_shared<Sender>()) {
  log_info(kTarget, "[WatcherDirectories] Initializing new watcher");
  sender_->channel = channel_;
  watcher = FsNotifier::create([s = sender_](WatchEvent ev) { s->send(std::move(ev)); },
                              {utils::PATH_SVG_DIR->native()});
  if (watcher) log_info(kTarget, "[WatcherDirectories] Successfully created watcher");
  channel_->notifier = watcher.get();
}

WatcherDirectories::~WatcherDirectories() {
  channel_->close();
  {
    std::lock_guard lock(channel_->notifier_mutex);
    channel_->notifier = nullptr;
  }
  watcher.reset();
}

std::optional<WatchEventReceiver> WatcherDirectories::take_receiver() {
  if (receiver_taken_) return std::nullopt;
  receiver_taken_ = true;
  return WatchEventReceiver(channel_);
}

std::vector<std::string> WatcherDirectories::register_directories(
    const std::vector<utils::DirectoryGroup>& groups) {
  log_info(kTarget, "[WatcherDirectories] Starting directory registration");
  std::vector<std::string> failed;
  if (!watcher) {
    log_error(kTarget, "[WatcherDirectories] Watcher is not initialized");
    for (const auto& g : groups) failed.insert(failed.end(), g.folders.begin(), g.folders.end());
    return failed;
  }
  bool watched = false;
  for (const auto& g : groups) {
    log_info(kTarget, "[WatcherDirectories] Processing registration for tag: {}", g.tag);
    for (const auto& path : g.folders) {
      if (auto err = watcher->watch(path)) {
        log_error(kTarget, "[WatcherDirectories] Failed to watch path {}: {}", dbg(path), debug_text(*err));
        failed.push_back(path);
      } else {
        log_info(kTarget, "[WatcherDirectories] Successfully watching path: {}", dbg(path));
        directories[g.tag].insert(utils::PathKey(path));
        watched = true;
      }
    }
  }
  // The event loop learns what the folders watched now reach; one a route
  // watches anew may hold fonts no change told it of.
  if (watched) {
    WatchEvent rewatched;
    rewatched.rewatched = true;
    sender_->send(std::move(rewatched));
  }
  return failed;
}

void WatcherDirectories::unregister_directories(const std::string& tag) {
  log_info(kTarget, "[WatcherDirectories] Unregistering directories for tag: {}", tag);
  auto node = directories.extract(tag);
  if (node.empty()) return;
  for (const auto& key : node.mapped()) {
    const std::string& path = key.text();
    if (!watcher) {
      log_error(kTarget, "[WatcherDirectories] Watcher is None while unwatching path: {}", dbg(path));
      continue;
    }
    if (auto err = watcher->unwatch(path))
      log_error(kTarget, "[WatcherDirectories] Failed to unwatch path {}: {}", dbg(path), debug_text(*err));
    else
      log_info(kTarget, "[WatcherDirectories] Successfully unwatched path: {}", dbg(path));
  }
}

bool WatcherDirectories::is_watching(std::string_view path) const {
  utils::PathKey key(path);
  bool found = false;
  for (const auto& [tag, set] : directories)
    if (set.count(key)) {
      found = true;
      break;
    }
  log_info(kTarget, "[WatcherDirectories] Checking if watching {}: {}", dbg(path), found);
  return found;
}

}  // namespace fontdock::context
