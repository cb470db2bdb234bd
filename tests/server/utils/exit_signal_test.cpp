/*
 * Checks a signal channel between one sender and one receiver: recv gives true for a message and
 * false once the sender is gone. The steps share one channel and build on each other, so their
 * order matters.
 */
#include "server/utils/exit_signal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace asio = boost::asio;

TEST(ExitSignal, CarriesOneMessageThenClosesWhenTheSenderGoes) {
  asio::io_context io;
  auto [tx, rx] = fontdock::utils::exit_signal(io.get_executor());
  // Held in an optional so that reset() can destroy the sender midway, which closes the channel.
  std::optional<fontdock::utils::ExitSender> sender(std::move(tx));
  auto first = asio::co_spawn(io, rx.recv(), asio::use_future);
  asio::co_spawn(io, sender->send(), asio::detached);
  io.run();
  EXPECT_TRUE(first.get());
  // Capacity 1: one message waits without a receiver, a second does not fit.
  EXPECT_TRUE(sender->try_send());
  EXPECT_FALSE(sender->try_send());
  // A context whose run() has ended for lack of work stays stopped; without restart() the next
  // run() would return at once.
  io.restart();
  auto queued = asio::co_spawn(io, rx.recv(), asio::use_future);
  io.run();
  EXPECT_TRUE(queued.get());
  sender.reset();
  io.restart();
  auto closed = asio::co_spawn(io, rx.recv(), asio::use_future);
  io.run();
  EXPECT_FALSE(closed.get());
}
