#pragma once
// The catalogue's side of the folder watcher: the loop that turns change
// events into catalogue updates and ends the service when the data root goes.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "server/context/watcher_directories.hpp"
#include "server/utils/exit_signal.hpp"
#include "server/utils/rw_lock.hpp"

namespace fontdock::context {

struct FontState;

boost::asio::awaitable<void> event_processing_loop(WatchEventReceiver receiver,
                                                   std::shared_ptr<FontState> font_state,
                                                   utils::ExitSender exit_signal);

// Builds the watcher and starts its event loop, detached, on the executor.
// Register the start-up folders through get_mut() before sharing it.
std::shared_ptr<utils::RwLock<WatcherDirectories>> new_watcher_directories(
    const boost::asio::any_io_executor& ex, std::shared_ptr<FontState> font_state,
    utils::ExitSender exit_signal);

}  // namespace fontdock::context
