#include "server/utils/slots.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace asio = boost::asio;
using fontdock::utils::SlotHold;
using fontdock::utils::Slots;

TEST(Slots, TakersBeyondTheCountWaitInOrderUntilAPlaceIsGivenBack) {
  asio::io_context io;
  Slots slots(2);
  std::vector<SlotHold> holds(5);
  std::vector<int> order;
  for (int i = 0; i < 5; ++i)
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          holds[i] = co_await slots.take();
          order.push_back(i);
        },
        asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(order, (std::vector<int>{0, 1}));

  // A hold that ends, by release or by going, lets in the next waiter, and only it.
  io.restart();
  holds[1].release();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  io.restart();
  holds[0] = SlotHold();
  holds[2] = SlotHold();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(holds[3] && holds[4]);
  EXPECT_FALSE(holds[0]);
}
