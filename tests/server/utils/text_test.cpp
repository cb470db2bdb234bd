#include "server/utils/text.hpp"

#include "server/utils/charset.hpp"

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

// A text file's encoding as editors write it, and its text read exactly:
// nothing that is not well formed is taken.
TEST(Text, TextFormsAndTheirTexts) {
  using E = TextForm::Encoding;
  const std::string le_bom("\xFF\xFE" "\xC9\0a\0\n\0", 8), be("\0\xC9\0a\0\n", 6);
  struct Case {
    std::string bytes;
    TextForm form;
    std::optional<std::string> text;  // after the byte-order mark
  };
  const Case cases[] = {
      {"https://a.example\n", {E::utf8, false}, "https://a.example\n"},
      {"\xEF\xBB\xBF" "caf\xC3\xA9", {E::utf8, true}, "caf\xC3\xA9"},
      {"caf\xE9", {E::utf8, false}, std::nullopt},
      {le_bom, {E::utf16le, true}, "\xC3\x89" "a\n"},
      // Without a byte-order mark, also when the first character is not ASCII.
      {be, {E::utf16be, false}, "\xC3\x89" "a\n"},
      {std::string("a\0b", 3), {E::utf16le, false}, std::nullopt},           // half a code unit
      {std::string("\xFF\xFE\x00\xD8" "a\0", 6), {E::utf16le, true}, std::nullopt},  // a lone surrogate
      {"", {E::utf8, false}, ""},
  };
  for (const auto& c : cases) {
    const auto form = text_form(c.bytes);
    EXPECT_EQ(form, c.form) << c.bytes;
    const auto text = decode_text(form, std::string_view(c.bytes).substr(byte_order_mark(form).size()));
    EXPECT_EQ(text, c.text) << c.bytes;
    if (text) {
      EXPECT_EQ(std::string(byte_order_mark(form)) + encode_text(form, *text), c.bytes);
    }
  }
}
