/*
 * Builds the exit signal on a one-slot Asio channel that both ends share, with a separate token
 * that counts the sending ends.
 */
#include "server/utils/exit_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using boost::system::error_code;

namespace fontdock::utils {
namespace detail {
struct ExitChannel {
  explicit ExitChannel(const asio::any_io_executor& ex) : ch(ex, 1) {}
  // Thread-safe flavour: the sender runs on worker threads, the receiver elsewhere.
  asio::experimental::concurrent_channel<void(error_code)> ch;
};
}  // namespace detail

std::pair<ExitSender, ExitReceiver> exit_signal(const asio::any_io_executor& ex) {
  auto channel = std::make_shared<detail::ExitChannel>(ex);
  ExitSender s;
  s.channel_ = channel;
  std::weak_ptr<detail::ExitChannel> weak = channel;
  // The deleter runs although the pointer is null, when the last token copy goes. It holds the
  // channel weakly so that the token does not keep it alive.
  s.token_ = std::shared_ptr<void>(nullptr, [weak](void*) {
    if (auto c = weak.lock()) c->ch.close();
  });
  ExitReceiver r;
  r.channel_ = channel;
  return {std::move(s), std::move(r)};
}

asio::awaitable<void> ExitSender::send() const {
  co_await channel_->ch.async_send(error_code{}, asio::use_awaitable);
}

bool ExitSender::try_send() const { return channel_->ch.try_send(error_code{}); }

asio::awaitable<bool> ExitReceiver::recv() const {
  // as_tuple delivers the error as a value, so a closed channel gives false here instead of an
  // exception.
  auto [ec] = co_await channel_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace fontdock::utils
