#pragma once
// The exit signal: a channel of capacity 1 whose messages carry no data.
// The folder watcher's event loop holds the one sending end and sends once when
// the data root is removed; the exit watch holds the one receiving end. The
// channel closes when the last copy of the sending end is dropped, which the
// receiver sees as a normal end.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace fontdock::utils {

namespace detail {
struct ExitChannel;
}

class ExitSender {
 public:
  // Waits while the channel is full.
  boost::asio::awaitable<void> send() const;
  // Sends without waiting; false when full or closed.
  bool try_send() const;

 private:
  friend std::pair<ExitSender, class ExitReceiver> exit_signal(const boost::asio::any_io_executor&);
  // Copies share one token; the last one to go closes the channel.
  std::shared_ptr<detail::ExitChannel> channel_;
  std::shared_ptr<void> token_;
};

class ExitReceiver {
 public:
  // True for a message, false when every sending end has been dropped.
  boost::asio::awaitable<bool> recv() const;

 private:
  friend std::pair<ExitSender, ExitReceiver> exit_signal(const boost::asio::any_io_executor&);
  std::shared_ptr<detail::ExitChannel> channel_;
};

// Creates the channel on the given executor: (sending end, receiving end).
std::pair<ExitSender, ExitReceiver> exit_signal(const boost::asio::any_io_executor& ex);

}  // namespace fontdock::utils
