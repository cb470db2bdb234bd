#pragma once
// The service's one piece of shared state, carried by every request.
#include "server/context/white_list.hpp"
#include "server/utils/exit_signal.hpp"
#include "server/utils/rw_lock.hpp"

#include <memory>

namespace fontdock::config {
struct Config;
}

namespace fontdock::context {

struct Context {
  std::shared_ptr<utils::RwLock<WhiteList>> white_list;
  // The sending end of the exit signal, for the folder watcher's event loop.
  utils::ExitSender exit_sender;

  // Must run inside the runtime: it starts the catalogue's background tasks.
  static std::shared_ptr<Context> create(const config::Config& config, utils::ExitSender exit_sender);
};

}  // namespace fontdock::context
