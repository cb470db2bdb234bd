// Bytes shared by holders across the process, none taking more than its share.
#include "server/utils/room.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fontdock::utils {
namespace {

TEST(Room, AHolderTakesWhatBothItsShareAndTheRoomHaveLeft) {
  Room room(100, 60);
  struct Step {
    std::uint64_t holder;
    std::size_t want;
    bool all;             // take(): all or nothing; else take_up_to()
    std::size_t got;
    std::string why;
  };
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
  EXPECT_TRUE(room.take(3, 60));
}

}  // namespace
}  // namespace fontdock::utils
