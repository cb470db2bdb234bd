#include "server/utils/text.hpp"

#include <gtest/gtest.h>

using namespace fontdock::utils;

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  alice\n", "alice"},
      {"\t\r\v\f bob \xC2\xA0", "bob"},
      {"\xE3\x80\x80" "名字" "\xE2\x80\x83", "名字"},
      {"a b", "a b"},
      {"", ""},
      {" \n ", ""},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_whitespace(c.in), c.out) << c.in;
}

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8("a\xC3\xA9\xF0\x9F\x98\x80"));
  for (const char* bad : {"\xff", "\xC3", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"}) EXPECT_FALSE(is_valid_utf8(bad));
}
