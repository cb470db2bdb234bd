#include "server/context/watcher_directories.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>

#include "server/utils/debug_form.hpp"
#include "server/utils/logging.hpp"

namespace fontdock::context {

namespace asio = boost::asio;
using utils::dbg;

namespace {
constexpr std::string_view kTarget = "vellox_service_core::server::context::watcher_directories";
}

using ChannelBase = asio::experimental::concurrent_channel<void(boost::system::error_code, WatchEvent)>;
struct WatchEventReceiver::Channel : ChannelBase {
  using ChannelBase::ChannelBase;
};

asio::awaitable<std::optional<WatchEvent>> WatchEventReceiver::receive() {
  auto [ec, ev] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(ev);
}

void WatchEventReceiver::close() { channel_->close(); }

// The notifier's callback: waits for room in the channel, so nothing is
// dropped while the receiver lives; gives up only when the channel closes or
// the watcher goes away.
struct WatcherDirectories::Sender {
  std::shared_ptr<WatchEventReceiver::Channel> channel;
  std::atomic<bool> abandoned{false};

  void send(WatchEvent ev) {
    if (!channel->is_open()) return;
    if (channel->try_send(boost::system::error_code{}, ev)) return;
    auto done = channel->async_send(boost::system::error_code{}, std::move(ev), asio::use_future);
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
      if (abandoned) return;
    try {
      done.get();
    } catch (...) {
      // closed: the event is dropped
    }
  }
};

WatcherDirectories::WatcherDirectories(const asio::any_io_executor& ex)
    : channel_(std::make_shared<WatchEventReceiver::Channel>(ex, kWatchEventCapacity)),
      sender_(std::make_shared<Sender>()) {
  log_info(kTarget, "[WatcherDirectories] Initializing new watcher");
  sender_->channel = channel_;
  watcher = FsNotifier::create([s = sender_](WatchEvent ev) { s->send(std::move(ev)); });
  if (watcher) log_info(kTarget, "[WatcherDirectories] Successfully created watcher");
}

WatcherDirectories::~WatcherDirectories() {
  sender_->abandoned = true;
  channel_->close();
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
  for (const auto& g : groups) {
    log_info(kTarget, "[WatcherDirectories] Processing registration for tag: {}", g.tag);
    for (const auto& path : g.folders) {
      if (auto err = watcher->watch(path)) {
        log_error(kTarget, "[WatcherDirectories] Failed to watch path {}: {}", dbg(path), debug_text(*err));
        failed.push_back(path);
      } else {
        log_info(kTarget, "[WatcherDirectories] Successfully watching path: {}", dbg(path));
        directories[g.tag].insert(utils::PathKey(path));
      }
    }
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
