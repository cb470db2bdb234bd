/*
 * Checks the two stages that turn name table records into the texts of a font. Raw records are
 * first decoded and sorted by name_candidates into an English, a Chinese and a fallback text plus
 * a list of all texts; the choose functions then pick or build the family, style and PostScript
 * names from such candidates. The first tests go through raw bytes, while the later ones fill the
 * candidates by hand, so a failure there points at the choice and not at the decoding.
 */
#include "font-parser/names.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace fp = fontdock::font_parser;

namespace {

// Keeps the bytes of the records alive for the length of a test.
struct Records {
  // A deque does not move its elements on push_back, so the pointers kept in the list stay valid.
  // In a vector a short string stored inside its own object would move when the vector grows.
  std::deque<std::string> texts;
  std::vector<fp::NameRecord> list;

  Records& add(std::uint16_t platform, std::uint16_t encoding, std::uint16_t language, std::string bytes) {
    texts.push_back(std::move(bytes));
    const auto& t = texts.back();
    list.push_back({platform, encoding, language, 1,
                    {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()}});
    return *this;
  }
  // The tests call this on a temporary that dies at the end of the statement, so the result has to
  // own its texts.
  fp::NameCandidates candidates() const { return fp::name_candidates(list); }
};

std::string utf16be(std::u16string_view s) {
  std::string out;
  // High byte first: "F" becomes 00 46. The zero bytes are why the length must travel with the
  // string.
  for (char16_t c : s) {
    out.push_back(char(c >> 8));
    out.push_back(char(c & 0xFF));
  }
  return out;
}

const std::string kZiti = "\xE5\xAD\x97\xE4\xBD\x93";  // the Chinese word for font

// The list of names stays empty here, so functions that read the list see nothing, even though the
// English text is set.
fp::NameCandidates english(std::string s) { return {std::move(s), std::nullopt, std::nullopt, {}}; }

}  // namespace

TEST(NameCandidates, ChineseAndEnglishPositions) {
  auto c = Records()
               .add(3, 1, 0x0409, utf16be(u"Font"))
               .add(3, 1, 0x0804, utf16be(u"\u5B57\u4F53"))
               .candidates();
  EXPECT_EQ(c.english, "Font");
  EXPECT_EQ(c.chinese, kZiti);
  EXPECT_FALSE(c.fallback);
  EXPECT_EQ(c.names, (std::vector<std::string>{"Font", kZiti}));
  fp::NameCandidates none;
  // The same candidates serve both choices: the plain family takes the English text, the localized
  // one the Chinese text.
  EXPECT_EQ(fp::choose_family(c, none), "Font");
  EXPECT_EQ(fp::choose_localized_family(c, none), kZiti);
}

TEST(NameCandidates, LanguagePreferenceOrder) {
  // Taiwan before Singapore and after Hong Kong, whatever the table order.
  auto c = Records()
               .add(3, 1, 0x1004, utf16be(u"SG"))
               .add(3, 1, 0x0404, utf16be(u"TW"))
               .add(3, 1, 0x0C04, utf16be(u"HK"))
               .add(3, 1, 0x0809, utf16be(u"UK"))
               .add(1, 0, 0, "Mac")
               .candidates();
  EXPECT_EQ(c.chinese, "HK");
  // The platform 1 record beats the 0x0809 one although it was added later. In the next set 0x0809
  // in turn beats the platform 0 record.
  EXPECT_EQ(c.english, "Mac");
  auto uk = Records().add(3, 1, 0x0809, utf16be(u"UK")).add(0, 3, 0, utf16be(u"Uni")).candidates();
  EXPECT_EQ(uk.english, "UK");
  EXPECT_FALSE(uk.chinese);
}

TEST(NameCandidates, FallbackOnlyWithoutEnglishAndChinese) {
  auto c = Records().add(3, 1, 0x0411, utf16be(u"Japanese")).candidates();
  EXPECT_FALSE(c.english);
  EXPECT_FALSE(c.chinese);
  EXPECT_EQ(c.fallback, "Japanese");
  fp::NameCandidates none;
  EXPECT_EQ(fp::choose_family(c, none), "Japanese");
  EXPECT_EQ(fp::choose_localized_family(c, none), "Japanese");
  // With no records at all there is no fallback either, not an empty one.
  EXPECT_FALSE(Records().candidates().fallback);
}

TEST(NameCandidates, Encoding25Forms) {
  const std::string gbk = "\xD7\xD6\xCC\xE5";  // the word for font in GBK
  // A byte order mark selects the decoding: EF BB BF for UTF-8, FF FE for little-endian and FE FF
  // for big-endian UTF-16, so FF FE 57 5B starts with U+5B57. Bytes without a mark are read as
  // GBK. A lone FF is not valid there and gives EF BF BD, the UTF-8 form of U+FFFD, while empty
  // bytes give a text that is present but empty.
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {gbk, kZiti},
      {"\xEF\xBB\xBF" + kZiti, kZiti},
      {std::string("\xFF\xFE\x57\x5B\x53\x4F", 6), kZiti},
      {std::string("\xFE\xFF\x5B\x57\x4F\x53", 6), kZiti},
      {"\xFF", "\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = Records().add(1, 25, 33, c.bytes).add(3, 1, 0x0409, utf16be(u"Font")).candidates();
    EXPECT_EQ(got.chinese, c.text);
    EXPECT_EQ(got.english, "Font");
  }
  // A Windows Chinese record wins over an encoding 25 record.
  auto both = Records().add(3, 25, 0x0411, gbk).add(3, 1, 0x0404, utf16be(u"TW")).candidates();
  EXPECT_EQ(both.chinese, "TW");
}

TEST(NameCandidates, UndecodableRecordsGiveEmptyTextThatIsStillChosen) {
  // C3 opens a two-byte UTF-8 sequence and 28 cannot continue it. The empty result counts as a
  // present English text, so choose_family does not move on to "Next".
  auto mac = Records().add(1, 0, 0, "\xC3\x28").candidates();
  EXPECT_EQ(mac.english, "");
  EXPECT_EQ(fp::choose_family(mac, english("Next")), "");
  // D8 00 is a high surrogate with no partner. The explicit length keeps the zero byte, which
  // would otherwise end the literal.
  auto lone = Records().add(3, 1, 0x0409, std::string("\xD8\x00", 2)).candidates();
  EXPECT_EQ(lone.english, "");
  // Platform 3 encoding 3 is read as UTF-8, not GBK.
  auto utf8 = Records().add(3, 3, 0x0411, kZiti).add(3, 3, 0x0412, "\xD7\xD6").candidates();
  EXPECT_EQ(utf8.names, (std::vector<std::string>{kZiti, ""}));
}

TEST(NameChoices, StyleOrders) {
  fp::NameCandidates chinese_only{std::nullopt, "C17", std::nullopt, {"C17"}};
  fp::NameCandidates fallback_only{std::nullopt, std::nullopt, "F2", {"F2"}};
  fp::NameCandidates inst_fallback{std::nullopt, std::nullopt, "IF", {"IF"}};
  fp::NameCandidates inst_chinese{std::nullopt, "IC", std::nullopt, {"IC"}};
  fp::NameCandidates none;
  EXPECT_EQ(fp::choose_style(chinese_only, fallback_only, nullptr), "C17");
  EXPECT_EQ(fp::choose_style(none, fallback_only, nullptr), "F2");
  // Among Chinese texts the instance comes before the face, as "IC" shows below, but among
  // fallbacks the face comes first.
  EXPECT_EQ(fp::choose_style(none, fallback_only, &inst_fallback), "F2");
  EXPECT_EQ(fp::choose_style(chinese_only, none, &inst_chinese), "IC");
  // English from the first argument beats Chinese from the second; the Chinese text is used once
  // that English is gone.
  EXPECT_EQ(fp::choose_localized_style(english("E17"), chinese_only), "E17");
  EXPECT_EQ(fp::choose_localized_style(none, chinese_only), "C17");
  EXPECT_EQ(fp::choose_localized_style(english("E17"), none), "E17");
  // No fallback for the localized style.
  EXPECT_EQ(fp::choose_localized_style(none, fallback_only), "");
  EXPECT_EQ(fp::choose_family(none, none), "");
}

TEST(NameChoices, PostScriptNames) {
  fp::FaceNames n;
  n.postscript = {"Demo-BoldMT", std::nullopt, std::nullopt, {"Demo-BoldMT"}};
  n.subfamily = english("Bold");
  // With the flag false the style is joined on with a hyphen, and the used name lists a form built
  // on "Demo" before the full ID 6 text. With it true, the ID 6 text stands alone and the used
  // name holds just the further texts.
  EXPECT_EQ(fp::choose_postscript_name(n, nullptr, false), "Demo-BoldMT-Bold");
  EXPECT_EQ(fp::choose_used_postscript_name(n, nullptr, false), "Demo-Bold,Demo-BoldMT");
  EXPECT_EQ(fp::choose_postscript_name(n, nullptr, true), "Demo-BoldMT");
  EXPECT_EQ(fp::choose_used_postscript_name(n, nullptr, true), "");

  // Further ID 6 texts: distinct, the English one left out, an empty one first adds nothing.
  n.postscript.names = {"Demo-BoldMT", "", "Other", "Other", "Third"};
  EXPECT_EQ(fp::choose_used_postscript_name(n, nullptr, true), "Other,Third");
  EXPECT_EQ(fp::choose_used_postscript_name(n, nullptr, false), "Demo-Bold,Demo-BoldMT,Other,Third");
  n.postscript.names = {"Demo-BoldMT", "Other", ""};
  // An empty text that is not first still adds its comma, hence the trailing one.
  EXPECT_EQ(fp::choose_used_postscript_name(n, nullptr, true), "Other,");

  // Without ID 6 the family name is the base; its spaces stay in the long form.
  fp::FaceNames f;
  f.family = english("Demo Sans");
  f.subfamily = english("Regular");
  fp::NameCandidates inst = english("Light");
  EXPECT_EQ(fp::choose_postscript_name(f, nullptr, false), "DemoSans-Regular");
  EXPECT_EQ(fp::choose_postscript_name(f, &inst, false), "DemoSans-Light");
  EXPECT_EQ(fp::choose_used_postscript_name(f, &inst, false), "DemoSans-Light,Demo Sans");
  // The fallback of ID 6 is never the base; ID 16 English comes after ID 1 English.
  fp::FaceNames g;
  g.postscript = {std::nullopt, std::nullopt, "PSFallback", {"PSFallback"}};
  g.typo_family = english("Typo Family");
  // There is no style to append, but the hyphen stays. The ID 6 fallback shows up below only as a
  // further text from the list.
  EXPECT_EQ(fp::choose_postscript_name(g, nullptr, false), "TypoFamily-");
  EXPECT_EQ(fp::choose_used_postscript_name(g, nullptr, false), "TypoFamily-,Typo Family,PSFallback");
}

TEST(NameChoices, RandomBaseWithoutNames) {
  fp::FaceNames empty;
  const std::string ps = fp::choose_postscript_name(empty, nullptr, false);
  ASSERT_EQ(ps.size(), 7u);
  EXPECT_EQ(ps.back(), '-');
  for (char c : ps.substr(0, 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << ps;
  const std::string used = fp::choose_used_postscript_name(empty, nullptr, false);
  // Six random characters, "-,", and the same six again: one call must use one base for both
  // forms. The two calls above are not compared with each other.
  ASSERT_EQ(used.size(), 14u);
  EXPECT_EQ(used.substr(6, 2), "-,");
  EXPECT_EQ(used.substr(0, 6), used.substr(8, 6));
  EXPECT_EQ(fp::choose_postscript_name(empty, nullptr, true), "");

  // Every one of the 62 characters turns up, nothing else does.
  std::set<char> seen;
  // 2000 names of six characters make 12000 draws, about 194 for each character if they are even,
  // so a missing one is practically ruled out.
  for (int i = 0; i < 2000; ++i)
    for (char c : fp::random_base_name()) seen.insert(c);
  EXPECT_EQ(seen.size(), 62u);
}
