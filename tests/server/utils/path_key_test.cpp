/*
 * Checks path comparison by components rather than by characters: equality, hashing, order and the
 * test for a leading folder. The paths are plain text and need not exist.
 */
#include "server/utils/path_key.hpp"

#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

using namespace fontdock::utils;

TEST(PathKey, ComparesByComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Repeated and trailing separators and inner or final dots do not count, but a leading dot does.
  // The ".." stays as it is, since /a may be a symbolic link and /a/../b then is not /b.
  const Case cases[] = {
      {"/a/b", "/a/b/", true},   {"/a//b", "/a/b", true},  {"/a/./b", "/a/b", true},
      {"./a", "a", false},       {"a/.", "a", true},       {"/a/../b", "/b", false},
      {"/a/b", "/a/B", false},   {"/", "//", true},        {"a/b", "/a/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(PathKey(c.a) == PathKey(c.b), c.equal);
    // Equal keys must hash alike or a hash map would miss them. Unequal keys may collide, so
    // nothing is asked of them.
    if (c.equal) {
      EXPECT_EQ(PathKeyHash{}(PathKey(c.a)), PathKeyHash{}(PathKey(c.b)));
    }
  }
}

TEST(PathKey, LeadingPartsByWholeComponents) {
  struct Case {
    const char* path;
    const char* base;
    bool under;
  };
  // FontsX begins with the same letters as Fonts but is another component. An empty base contains
  // every path tried here, while "/" does not contain a relative one.
  const Case cases[] = {
      {"/Library/Fonts/a.ttf", "/Library/Fonts", true},
      {"/Library/Fonts/a.ttf", "/Library/Fonts/", true},
      {"/Library/Fonts", "/Library/Fonts", true},
      {"/Library/FontsX/a.ttf", "/Library/Fonts", false},
      {"/Library//Fonts/./a.ttf", "/Library/Fonts", true},
      {"/Library", "/Library/Fonts", false},
      {"/any", "/", true},
      {"rel/x", "/", false},
      {"/a", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_starts_with(c.path, c.base), c.under) << c.path << " in " << c.base;
}

TEST(PathKey, WorksAsAMapKeyAndKeepsTheGivenText) {
  std::unordered_map<PathKey, int> m;
  m[PathKey("/fonts//a.ttf")] = 1;
  // Finds the existing entry, and a map keeps the key it first stored, so the text remains that of
  // the first spelling.
  m[PathKey("/fonts/a.ttf/")] += 1;
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->first.text(), "/fonts//a.ttf");
  EXPECT_EQ(m.begin()->second, 2);
  EXPECT_TRUE(m.contains(PathKey("/fonts/./a.ttf")));

  // Ordered by components: a separator sorts before any other byte.
  std::map<PathKey, int> ordered{{PathKey("/a-b"), 1}, {PathKey("/a/b"), 2}, {PathKey("/a"), 3}};
  // By bytes "-" (0x2D) comes before "/" (0x2F) and /a-b would precede /a/b; by components the
  // order is reversed.
  std::vector<std::string> order;
  for (const auto& [k, v] : ordered) order.push_back(k.text());
  EXPECT_EQ(order, (std::vector<std::string>{"/a", "/a/b", "/a-b"}));
}
