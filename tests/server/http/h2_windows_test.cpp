// The receive windows of HTTP/2 connections: what each stream is granted out
// of its connection's own window and the room the connections share, and when
// it comes back.
#include "server/http/h2_windows.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace fontdock::http {
namespace {

// With `own` at 0, a connection takes everything it grants out of the room, which is why tests
// using these sizes can compare the windows directly with room.used().
constexpr ReceiveWindows::Sizes kSizes{.first = 10, .largest = 80, .own = 0};

// Windows to grant: the client has the settings.
std::unique_ptr<ReceiveWindows> windows(utils::Room& room, std::uint64_t connection, ReceiveWindows::Sizes sizes = kSizes) {
  auto w = std::make_unique<ReceiveWindows>(sizes, room, connection);
  // Until the settings are acknowledged, want() grants nothing; the last test here leaves this
  // call out to show it.
  w->settings_acknowledged();
  return w;
}

// Starves the stream until its window stops growing; the windows it had on the way.
std::vector<std::int32_t> grow_fully(ReceiveWindows& w, std::int32_t id) {
  // The window before the first want() goes in first, so the result is never empty and back() is
  // valid even for a stream that gets nothing: that one yields {0}.
  std::vector<std::int32_t> steps{w.window(id)};
  while (auto next = w.want(id)) steps.push_back(*next);
  return steps;
}

// Opens the streams, then grows each fully: they share what the connection may hold.
void open_grown(ReceiveWindows& w, std::initializer_list<std::int32_t> ids) {
  // All streams are opened before the first one grows, because the limit depends on how many are
  // open. With a share of 100, streams 1 and 3 stop at 50 each; were 1 grown before 3 was open, it
  // would reach 80.
  for (std::int32_t id : ids) w.open(id);
  for (std::int32_t id : ids) grow_fully(w, id);
}

TEST(ReceiveWindows, AStreamStartsWithNoWindowAndDoublesUpToTheLargest) {
  // The first number is the room's total, the second the most that one connection may take out of
  // it.
  utils::Room room(1000, 100);
  auto w_held = windows(room, 1);
  auto& w = *w_held;
  EXPECT_EQ(w.window(1), 0) << "not open";
  w.open(1);
  EXPECT_EQ(w.window(1), 0) << "nothing granted before its handler reads";
  EXPECT_EQ(room.used(), 0u);
  // The stream stops at 80 because of `largest`; the connection's share of 100 would still have 20
  // left.
  EXPECT_EQ(grow_fully(w, 1), (std::vector<std::int32_t>{0, 10, 20, 40, 80}));
  EXPECT_EQ(room.used(), 80u);
  EXPECT_EQ(w.want(3), std::nullopt) << "not open";
}

TEST(ReceiveWindows, StreamsGrowToAnEvenShareOfTheirConnectionsShareAtMost) {
  // With a share of 100, one stream could have 100 but is cut to 80; three get 100 / 3 = 33,
  // rounded down, which leaves 1 ungranted. The last step is cut to fit rather than refused: 10,
  // 20, then 33 instead of 40.
  struct Case {
    int open;
    std::int32_t largest_window;
  };
  // share / open streams, and never past `largest`.
  for (const auto& c : {Case{1, 80}, Case{2, 50}, Case{3, 33}, Case{4, 25}}) {
    utils::Room room(1000, 100);
    auto w_held = windows(room, 1);
  auto& w = *w_held;
    for (int id = 1; id <= c.open; ++id) w.open(id);
    for (int id = 1; id <= c.open; ++id) EXPECT_EQ(grow_fully(w, id).back(), c.largest_window) << c.open << " open";
  }
}

TEST(ReceiveWindows, OneConnectionTakesItsShareOfTheRoomAndNoMore) {
  // The room is smaller than two full shares, so the first connection stops at its share of 100
  // and the second at the 50 left in the room.
  utils::Room room(150, 100);
  auto a_held = windows(room, 1);
  auto& a = *a_held;
  auto b_held = windows(room, 2);
  auto& b = *b_held;
  a.open(1);
  a.open(3);
  for (std::int32_t id : {1, 3}) EXPECT_EQ(grow_fully(a, id).back(), 50);
  EXPECT_EQ(a.held(), 100);
  a.open(5);
  // Three open streams would be due 33 each, but windows already granted are not taken back, so
  // the late stream finds all 100 held by the other two.
  EXPECT_EQ(grow_fully(a, 5).back(), 0) << "its share is used up; the room is not";
  b.open(1);
  EXPECT_EQ(grow_fully(b, 1).back(), 50) << "what the first connection could not take";
  b.open(3);
  EXPECT_EQ(grow_fully(b, 3).back(), 0) << "the room is used up";

  // Whoever waits is called once room comes back, and only then.
  int calls = 0;
  // True means that nothing is free now and the callback is kept until something comes back.
  EXPECT_TRUE(b.call_when_back([&] { ++calls; }));
  a.close(5);
  EXPECT_EQ(calls, 0) << "a stream that held nothing gives nothing back";
  a.close(1);
  EXPECT_EQ(calls, 1);
  // Stream 1 gave back 50, so there is nothing to wait for. False also means this callback is not
  // kept, which is why closing stream 3 below leaves the count at 1.
  EXPECT_FALSE(b.call_when_back([&] { ++calls; })) << "some is there already";
  EXPECT_EQ(grow_fully(b, 3).back(), 50);
  a.close(3);
  EXPECT_EQ(calls, 1) << "called once";
}

TEST(ReceiveWindows, AClosedStreamOrConnectionGivesItsWindowsBackOnce) {
  utils::Room room(1000, 100);
  {
    // The inner scope destroys the connection while stream 3 still holds 50; the check after it
    // sees what the destructor gave back.
    auto w_held = windows(room, 1);
    auto& w = *w_held;
    open_grown(w, {1, 3});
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
  // Three shares of 100 exceed the total of 250, so both the limit of a connection and that of the
  // room can be reached during the run.
  utils::Room room(250, 100);
  std::vector<std::unique_ptr<ReceiveWindows>> conns;
  std::vector<std::set<std::int32_t>> open(3);
  for (std::uint64_t c = 1; c <= 3; ++c) conns.push_back(windows(room, c));
  EXPECT_GE(conns[0]->connection_window(), 2 * conns[0]->bound())
      << "the connection window never runs out between two updates";
  // A fixed seed repeats the same sequence of steps, so a failure can be reproduced.
  std::mt19937 random(7);
  std::int32_t next_id = 1;
  for (int step = 0; step < 5000; ++step) {
    const auto c = random() % 3;
    auto& w = *conns[c];
    // The set must not be empty: the distribution's upper bound would be -1, below its lower
    // bound. Both callers check first.
    auto pick = [&] {
      return *std::next(open[c].begin(), std::uniform_int_distribution<int>(0, int(open[c].size()) - 1)(random));
    };
    switch (random() % 3) {
      case 0:
        w.open(next_id);
        open[c].insert(next_id);
        // Stream ids opened by a client are odd, and no id is used twice, so a closed stream is
        // never opened again.
        next_id += 2;
        break;
      case 1:
        // The answer of want() is dropped, since the checks below read the resulting windows
        // whether or not the stream grew.
        if (!open[c].empty()) w.want(pick());
        break;
      default:
        if (!open[c].empty()) {
          auto id = pick();
          w.close(id);
          open[c].erase(id);
        }
        break;
    }
    // After each step the totals are added up again from the single windows, so a window lost or
    // counted twice in held() or room.used() shows at the step that caused it.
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
    // This equality holds only because kSizes.own is 0; what a connection has of its own is not
    // counted in the room.
    ASSERT_EQ(all, std::int64_t(room.used()));
    ASSERT_LE(all, std::int64_t(room.total()));
  }
}

TEST(ReceiveWindows, AConnectionTakesItsOwnWhenTheRoomIsUsedUp) {
  utils::Room room(100, 100);
  auto full_held = windows(room, 1);
  open_grown(*full_held, {1, 3});
  ASSERT_EQ(room.used(), 100u);

  auto other_held = windows(room, 2, {.first = 10, .largest = 80, .own = 25});
  auto& other = *other_held;
  other.open(1);
  other.open(3);
  // The step after 20 would be 40, but only 5 of the connection's own 25 are left, so the stream
  // ends at 25.
  EXPECT_EQ(grow_fully(other, 1), (std::vector<std::int32_t>{0, 10, 20, 25})) << "all of its own, and no more";
  EXPECT_EQ(grow_fully(other, 3).back(), 0);
  EXPECT_TRUE(other.waits_for_room(3));
  EXPECT_EQ(room.used(), 100u) << "its own comes out of no room";
  EXPECT_EQ(other.held(), 25);
  // The 25 go back to this connection and not to the room, which stays used up; that is how stream
  // 3 can now have them.
  other.close(1);
  EXPECT_EQ(grow_fully(other, 3).back(), 25) << "what the closed stream gave back";
  EXPECT_EQ(other.bound(), 125) << "its own and its share of the room";
}

TEST(ReceiveWindows, StreamsWaitInLineForTheSettingsThenForRoom) {
  // One grown stream takes the whole room, 10, 20, then 40, so that nothing is left for the
  // connection under test.
  utils::Room room(40, 40);
  auto other_held = windows(room, 2);
  auto& other = *other_held;
  other.open(1);
  grow_fully(other, 1);
  ASSERT_EQ(room.used(), 40u);

  // Built directly and not through windows(), which would acknowledge the settings at once.
  ReceiveWindows w(kSizes, room, 1);
  for (std::int32_t id : {1, 3, 5}) w.open(id);
  // A refused want() also puts the stream in line, and the order of these calls is the order of
  // the grants below.
  for (std::int32_t id : {1, 3, 5}) EXPECT_EQ(w.want(id), std::nullopt) << "the client has no settings yet";
  EXPECT_FALSE(w.waits_for_room(1)) << "it waits for its client";

  w.settings_acknowledged();
  std::vector<std::pair<std::int32_t, std::int32_t>> granted;
  auto grant = [&](std::int32_t id, std::int32_t window) { granted.emplace_back(id, window); };
  // The handler of stream 3 no longer waits for bytes.
  auto still_wants = [](std::int32_t id) { return id != 3; };
  // Nothing could be granted, and the streams keep their places in line for the next call.
  EXPECT_FALSE(w.grant_waiting(still_wants, grant)) << "the room is used up";
  EXPECT_TRUE(granted.empty());
  EXPECT_TRUE(w.waits_for_room(1));
  other.close(1);
  // The 40 given back would cover a first window of 10 for all three, so stream 3 is passed over
  // because of still_wants and not for want of room.
  EXPECT_TRUE(w.grant_waiting(still_wants, grant));
  EXPECT_EQ(granted, (std::vector<std::pair<std::int32_t, std::int32_t>>{{1, 10}, {5, 10}})) << "in order";
  EXPECT_FALSE(w.waits_for_room(1));
}

}  // namespace
}  // namespace fontdock::http
