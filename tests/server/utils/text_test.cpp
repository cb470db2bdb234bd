#include "server/utils/text.hpp"

#include "tests/server/utils/test_env.hpp"

#include <gtest/gtest.h>

using namespace fontdock::utils;
using namespace fontdock::testing;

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

TEST(Text, AtomicWriteReplacesTheWholeFile) {
  TempDir t;
  auto p = t.path() / "f.conf";
  write_file(p, "old content that is longer");
  EXPECT_FALSE(write_file_atomic(p, "new"));
  EXPECT_EQ(read_file(p), "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path()), {}), 1);
  auto ec = write_file_atomic(t.path() / "no" / "f", "x");
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(io_error_text(ec), "No such file or directory (os error 2)");
}
