// The receive windows of one HTTP/2 connection: what each stream is granted,
// and when it comes back.
#include "server/http/h2_windows.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace fontdock::http {
namespace {

constexpr ReceiveWindows::Sizes kSizes{.initial = 10, .largest = 80, .room = 100, .max_streams = 4};

// Starves the stream until its window stops growing; the windows it had on the way.
std::vector<std::int32_t> grow_fully(ReceiveWindows& w, std::int32_t id) {
  std::vector<std::int32_t> steps{w.window(id)};
  while (auto next = w.starved(id)) steps.push_back(*next);
  return steps;
}

TEST(ReceiveWindows, AStreamAloneDoublesUpToTheLargestWindow) {
  ReceiveWindows w(kSizes);
  EXPECT_EQ(w.window(1), 0) << "not open";
  w.open(1);
  EXPECT_EQ(grow_fully(w, 1), (std::vector<std::int32_t>{10, 20, 40, 80}));
  EXPECT_EQ(w.room_left(), 30);
  EXPECT_EQ(w.starved(3), std::nullopt) << "not open";
}

TEST(ReceiveWindows, StreamsGrowToAnEvenShareOfTheRoomAtMost) {
  struct Case {
    int open;
    std::int32_t largest_window;
  };
  // initial + room / open streams, and never past `largest`.
  for (const auto& c : {Case{1, 80}, Case{2, 60}, Case{3, 43}, Case{4, 35}}) {
    ReceiveWindows w(kSizes);
    for (int id = 1; id <= c.open; ++id) w.open(id);
    for (int id = 1; id <= c.open; ++id) EXPECT_EQ(grow_fully(w, id).back(), c.largest_window) << c.open << " open";
  }
}

TEST(ReceiveWindows, AClosedStreamsShareGoesToTheStreamsStillReading) {
  ReceiveWindows w(kSizes);
  w.open(1);
  w.open(3);
  EXPECT_EQ(grow_fully(w, 1).back(), 60);
  EXPECT_EQ(grow_fully(w, 3).back(), 60);
  EXPECT_EQ(w.room_left(), 0);
  w.open(5);
  EXPECT_EQ(grow_fully(w, 5).back(), 10) << "nothing left to lend; the initial window stays";
  w.close(1);
  EXPECT_EQ(w.window(1), 0);
  EXPECT_EQ(w.room_left(), 50);
  EXPECT_EQ(grow_fully(w, 5).back(), 60);
  w.close(5);
  EXPECT_EQ(grow_fully(w, 3).back(), 80) << "alone again";
  w.close(3);
  EXPECT_EQ(w.room_left(), 100);
  w.close(3);
  EXPECT_EQ(w.room_left(), 100) << "closing twice gives back once";
}

TEST(ReceiveWindows, TheStreamsNeverHoldMoreThanTheBound) {
  ReceiveWindows w(kSizes);
  EXPECT_EQ(w.bound(), 4 * 10 + 100);
  EXPECT_GE(w.connection_window(), 2 * w.bound()) << "the connection window never runs out between two updates";
  std::mt19937 random(7);
  std::set<std::int32_t> open;
  std::int32_t next_id = 1;
  for (int step = 0; step < 5000; ++step) {
    auto pick = [&] { return *std::next(open.begin(), std::uniform_int_distribution<int>(0, int(open.size()) - 1)(random)); };
    switch (random() % 3) {
      case 0:
        if (open.size() < kSizes.max_streams) {
          w.open(next_id);
          open.insert(next_id);
          next_id += 2;
        }
        break;
      case 1:
        if (!open.empty()) w.starved(pick());
        break;
      default:
        if (!open.empty()) {
          auto id = pick();
          w.close(id);
          open.erase(id);
        }
        break;
    }
    std::int64_t held = 0;
    for (auto id : open) {
      ASSERT_GE(w.window(id), kSizes.initial);
      ASSERT_LE(w.window(id), kSizes.largest);
      held += w.window(id);
    }
    ASSERT_EQ(held - std::int64_t(open.size()) * kSizes.initial, kSizes.room - w.room_left());
    ASSERT_LE(held, w.bound());
  }
}

}  // namespace
}  // namespace fontdock::http
