#pragma once
// The service's one piece of shared state, carried by every request.
#include "server/context/white_list.hpp"
#include "server/context/ziyou_ws_client.hpp"
#include "server/utils/exit_signal.hpp"
#include "server/utils/rw_lock.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace fontdock::config {
struct Config;
}

namespace fontdock::context {

struct FontState;
class WatcherDirectories;

struct Context {
  std::shared_ptr<utils::RwLock<WhiteList>> white_list;
  std::shared_ptr<FontState> font_state;
  std::shared_ptr<utils::RwLock<WatcherDirectories>> watcher_directories;
  ZiyouWsClient ziyou_ws_client;

  // Starts the catalogue's background tasks on the executor and registers the
  // font folders and the data root with the folder watcher.
  static std::shared_ptr<Context> create(const boost::asio::any_io_executor& ex, const config::Config& config,
                                         utils::ExitSender exit_sender);
};

}  // namespace fontdock::context
