#include "server/utils/slots.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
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

// Takers of named holders, each noting its name once it has a place.
struct Takers {
  Takers(std::size_t count, std::size_t share) : slots(count, share) {}
  void take(std::uint64_t holder, std::string name) {
    asio::co_spawn(
        io,
        [this, holder, name]() -> asio::awaitable<void> {
          holds.push_back(co_await slots.take(holder));
          order.push_back(name);
        },
        asio::detached);
  }
  void run() {
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }

  asio::io_context io;
  Slots slots;
  std::vector<SlotHold> holds;
  std::vector<std::string> order;
};

TEST(Slots, AHolderPastItsShareWaitsWhileOthersTakeTheFreePlaces) {
  Takers t(3, 2);
  for (const char* name : {"a1", "a2", "a3"}) t.take(1, name);
  t.take(2, "b1");
  t.run();
  EXPECT_EQ(t.order, (std::vector<std::string>{"a1", "a2", "b1"})) << "a3 waits, though it came before b1";

  t.holds[0].release();  // one of a's
  t.run();
  EXPECT_EQ(t.order, (std::vector<std::string>{"a1", "a2", "b1", "a3"}));
}

TEST(Slots, AFreePlaceGoesToTheHolderThatHoldsTheFewest) {
  Takers t(4, 3);
  // a takes three places, b one; then a, b and c wait, in that order.
  for (const char* name : {"a1", "a2", "a3"}) t.take(1, name);
  t.take(2, "b1");
  t.run();
  EXPECT_FALSE(t.slots.others_wait(1));
  t.take(1, "a4");
  t.take(2, "b2");
  t.take(3, "c1");
  t.run();
  EXPECT_TRUE(t.slots.others_wait(1));
  EXPECT_TRUE(t.slots.others_wait(3));

  // As a gives its places back: c, holding none, comes first though it came
  // last; then a and b hold one each, and the first of them to come goes.
  for (int i = 0; i < 3; ++i) {
    t.holds[i].release();  // a's
    t.run();
  }
  EXPECT_EQ(t.order, (std::vector<std::string>{"a1", "a2", "a3", "b1", "c1", "a4", "b2"}));
  EXPECT_FALSE(t.slots.others_wait(1));
}

TEST(Slots, ACancelledWaitEndsInAnErrorAndTakesNoPlace) {
  asio::io_context io;
  Slots slots(1);
  SlotHold first;
  asio::cancellation_signal cancel;
  std::string outcome;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { first = co_await slots.take(); }, asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          auto hold = co_await slots.take();
          outcome = "taken";
        } catch (const boost::system::system_error& e) {
          outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
        }
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(outcome, "");
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(outcome, "aborted");

  // The place goes back free, not to the waiter that left.
  first.release();
  bool again = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { first = co_await slots.take(), again = true; }, asio::detached);
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(again);
}
