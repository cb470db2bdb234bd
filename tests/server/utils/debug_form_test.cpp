/*
 * Checks the quoted, escaped text form of values meant for messages. to_debug returns that form as
 * a string, while dbg wraps a value for use as a fmt argument; nested containers apply the same
 * rules to their elements.
 */
#include "server/utils/debug_form.hpp"

#include <gtest/gtest.h>

using namespace fontdock::utils;

TEST(DebugForm, TextsAreQuotedAndEscaped) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("n\0x", 3), "\"n\\0x\""},
      {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
      {"Café 字/'", "\"Café 字/'\""},
      {"bad\xff", "\"bad\\xFF\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.in), c.out);
}

TEST(DebugForm, ListsPairsAndOptionals) {
  std::vector<std::string> dirs{"/Library/Fonts", "/Users/a \"b\""};
  EXPECT_EQ(fmt::format("dirs: {}", dbg(dirs)), "dirs: [\"/Library/Fonts\", \"/Users/a \\\"b\\\"\"]");
  EXPECT_EQ(to_debug(std::vector<std::string>{}), "[]");
  std::vector<std::pair<std::string, std::vector<std::string>>> groups{{"user", {"/u"}}, {"custom", {}}};
  EXPECT_EQ(to_debug(groups), "[(\"user\", [\"/u\"]), (\"custom\", [])]");
  EXPECT_EQ(to_debug(std::optional<std::string>("x")), "Some(\"x\")");
  EXPECT_EQ(to_debug(std::optional<int>()), "None");
  EXPECT_EQ(to_debug(std::filesystem::path("/a/b")), "\"/a/b\"");
  EXPECT_EQ(fmt::format("{} {}", dbg(true), dbg(42)), "true 42");
}
