// Bytes shared by holders across the process, none taking more than its share.
#include "server/utils/room.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fontdock::utils {
namespace {

TEST(Room, AHolderTakesWhatBothItsShareAndTheRoomHaveLeft) {
  // 100 bytes in all, of which one holder may have at most 60.
  Room room(100, 60);
  struct Step {
    std::uint64_t holder;
    std::size_t want;
    bool all;             // take(): all or nothing; else take_up_to()
    std::size_t got;
    std::string why;
  };
  // The steps build on each other. Holder 1 has 50, is refused 20 more because 70 exceeds 60, then
  // gets the 10 left of its share. Holder 2 may have 60 but finds only 40.
  const std::vector<Step> steps = {
      {1, 50, true, 50, "within both"},
      {1, 20, true, 0, "past its share: nothing"},
      {1, 20, false, 10, "the rest of its share"},
      {2, 50, false, 40, "the rest of the room"},
      {3, 1, false, 0, "none left"},
  };
  for (const auto& s : steps) {
    const std::size_t got = s.all ? (room.take(s.holder, s.want) ? s.want : 0) : room.take_up_to(s.holder, s.want);
    EXPECT_EQ(got, s.got) << s.why;
  }
  EXPECT_EQ(room.used(), 100u);
  room.give_back(1, 1000);
  EXPECT_EQ(room.used(), 40u) << "a holder gives back at most what it holds";
  room.give_back(3, 10);
  EXPECT_EQ(room.used(), 40u) << "nor does one that holds nothing";
  // Fits exactly: 40 used and 60 more make 100, and 60 is a full share.
  EXPECT_TRUE(room.take(3, 60));
}

TEST(Allowance, TakesItsOwnFirstAndGivesTheRoomsBackFirst) {
  Room room(100, 60);
  // Another holder fills its share first, leaving 40 in the room, less than the share of holder 1.
  EXPECT_TRUE(room.take(2, 60));
  {
    Allowance a(room, 1, 30);
    EXPECT_EQ(a.bound(), 90u) << "its own and its share of the room";
    EXPECT_TRUE(a.take(20)) << "its own";
    // 10 of its own and 40 of the room make 50, so 60 is refused whole.
    EXPECT_FALSE(a.take(60)) << "past what the room has left: nothing";
    EXPECT_EQ(a.held(), 20u);
    EXPECT_EQ(a.take_up_to(60), 50u) << "the rest of its own and of the room";
    EXPECT_EQ(room.used(), 100u);
    int calls = 0;
    EXPECT_TRUE(a.call_when_back([&] { ++calls; }));
    // It holds 70: 30 of its own and 40 of the room. Giving back 30 lowers only the room's part,
    // to 10.
    a.give_back(30);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(room.used(), 70u) << "the room's first";
    EXPECT_EQ(a.held(), 40u);
    EXPECT_TRUE(a.take(15)) << "out of the room again: its own is in use";
    EXPECT_EQ(room.used(), 85u);
  }
  EXPECT_EQ(room.used(), 60u) << "its end gives the room back what it held of it";
}

}  // namespace
}  // namespace fontdock::utils
