// The receive windows of HTTP/2 connections: what each stream is granted out
// of the room the connections share, and when it comes back.
#include "server/http/h2_windows.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <vector>

namespace fontdock::http {
namespace {

constexpr ReceiveWindows::Sizes kSizes{.first = 10, .largest = 80};

// Starves the stream until its window stops growing; the windows it had on the way.
std::vector<std::int32_t> grow_fully(ReceiveWindows& w, std::int32_t id) {
  std::vector<std::int32_t> steps{w.window(id)};
  while (auto next = w.starved(id)) steps.push_back(*next);
  return steps;
}

TEST(ReceiveWindows, AStreamStartsWithNoWindowAndDoublesUpToTheLargest) {
  utils::Room room(1000, 100);
  ReceiveWindows w(kSizes, room, 1);
  EXPECT_EQ(w.window(1), 0) << "not open";
  w.open(1);
  EXPECT_EQ(w.window(1), 0) << "nothing granted before its handler reads";
  EXPECT_EQ(room.used(), 0u);
  EXPECT_EQ(grow_fully(w, 1), (std::vector<std::int32_t>{0, 10, 20, 40, 80}));
  EXPECT_EQ(room.used(), 80u);
  EXPECT_EQ(w.starved(3), std::nullopt) << "not open";
}

TEST(ReceiveWindows, StreamsGrowToAnEvenShareOfTheirConnectionsShareAtMost) {
  struct Case {
    int open;
    std::int32_t largest_window;
  };
  // share / open streams, and never past `largest`.
  for (const auto& c : {Case{1, 80}, Case{2, 50}, Case{3, 33}, Case{4, 25}}) {
    utils::Room room(1000, 100);
    ReceiveWindows w(kSizes, room, 1);
    for (int id = 1; id <= c.open; ++id) w.open(id);
    for (int id = 1; id <= c.open; ++id) EXPECT_EQ(grow_fully(w, id).back(), c.largest_window) << c.open << " open";
  }
}

TEST(ReceiveWindows, OneConnectionTakesItsShareOfTheRoomAndNoMore) {
  utils::Room room(150, 100);
  ReceiveWindows a(kSizes, room, 1), b(kSizes, room, 2);
  a.open(1);
  a.open(3);
  for (std::int32_t id : {1, 3}) EXPECT_EQ(grow_fully(a, id).back(), 50);
  EXPECT_EQ(a.held(), 100);
  a.open(5);
  EXPECT_EQ(grow_fully(a, 5).back(), 0) << "its share is used up; the room is not";
  b.open(1);
  EXPECT_EQ(grow_fully(b, 1).back(), 50) << "what the first connection could not take";
  b.open(3);
  EXPECT_EQ(grow_fully(b, 3).back(), 0) << "the room is used up";

  // Whoever waits is called once room comes back, and only then.
  int calls = 0;
  EXPECT_TRUE(b.call_when_back([&] { ++calls; }));
  a.close(5);
  EXPECT_EQ(calls, 0) << "a stream that held nothing gives nothing back";
  a.close(1);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(b.call_when_back([&] { ++calls; })) << "some is there already";
  EXPECT_EQ(grow_fully(b, 3).back(), 50);
  a.close(3);
  EXPECT_EQ(calls, 1) << "called once";
}

TEST(ReceiveWindows, AClosedStreamOrConnectionGivesItsWindowsBackOnce) {
  utils::Room room(1000, 100);
  {
    ReceiveWindows w(kSizes, room, 1);
    w.open(1);
    w.open(3);
    grow_fully(w, 1);
    grow_fully(w, 3);
    EXPECT_EQ(room.used(), 100u);
    w.close(1);
    EXPECT_EQ(w.window(1), 0);
    EXPECT_EQ(room.used(), 50u);
    w.close(1);
    EXPECT_EQ(room.used(), 50u) << "closing twice gives back once";
  }
  EXPECT_EQ(room.used(), 0u) << "the connection's end gives back what its streams held";
}

TEST(ReceiveWindows, TheConnectionsNeverHoldMoreThanTheRoomNorOneMoreThanItsShare) {
  utils::Room room(250, 100);
  std::vector<std::unique_ptr<ReceiveWindows>> conns;
  std::vector<std::set<std::int32_t>> open(3);
  for (std::uint64_t c = 1; c <= 3; ++c) conns.push_back(std::make_unique<ReceiveWindows>(kSizes, room, c));
  EXPECT_GE(conns[0]->connection_window(), 2 * conns[0]->bound())
      << "the connection window never runs out between two updates";
  std::mt19937 random(7);
  std::int32_t next_id = 1;
  for (int step = 0; step < 5000; ++step) {
    const auto c = random() % 3;
    auto& w = *conns[c];
    auto pick = [&] {
      return *std::next(open[c].begin(), std::uniform_int_distribution<int>(0, int(open[c].size()) - 1)(random));
    };
    switch (random() % 3) {
      case 0:
        w.open(next_id);
        open[c].insert(next_id);
        next_id += 2;
        break;
      case 1:
        if (!open[c].empty()) w.starved(pick());
        break;
      default:
        if (!open[c].empty()) {
          auto id = pick();
          w.close(id);
          open[c].erase(id);
        }
        break;
    }
    std::int64_t all = 0;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      std::int64_t held = 0;
      for (auto id : open[i]) {
        ASSERT_GE(conns[i]->window(id), 0);
        ASSERT_LE(conns[i]->window(id), kSizes.largest);
        held += conns[i]->window(id);
      }
      ASSERT_EQ(held, conns[i]->held());
      ASSERT_LE(held, std::int64_t(room.share()));
      all += held;
    }
    ASSERT_EQ(all, std::int64_t(room.used()));
    ASSERT_LE(all, std::int64_t(room.total()));
  }
}

}  // namespace
}  // namespace fontdock::http
