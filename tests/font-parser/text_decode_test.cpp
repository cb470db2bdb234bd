/*
 * Checks the three text decoders, whose output is UTF-8. The GBK decoder is compared with Python's
 * codec over a large generated input set: inputs go to a temporary file as one hex line each, a
 * script writes one hex line per result, and the two sequences are matched by position. The UTF-16
 * and UTF-8 decoders are checked against short tables of malformed and well-formed input instead.
 */
#include "font-parser/text_decode.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/font-parser/python_ref.hpp"

namespace fp = fontdock::font_parser;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Two lowercase digits per byte, the same form as Python's bytes.hex(), so results can be compared
// as strings.
std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

}  // namespace

// Every two-byte code, the four-byte BMP range, samples of the four-byte
// supplementary range, cut-off sequences and random strings, each decoded by
// Python's gb18030 codec with replacement.
TEST(GbkDecode, MatchesPythonCodec) {
  std::vector<std::vector<std::uint8_t>> inputs;
  // Lead bytes 0x80 and 0xFF and every possible second byte are included, so invalid pairs are
  // compared as well as valid ones.
  for (int a = 0x80; a <= 0xFF; ++a)
    for (int b = 0; b <= 0xFF; ++b) inputs.push_back({std::uint8_t(a), std::uint8_t(b)});
  for (int a = 0x81; a <= 0x84; ++a)
    for (int b = 0x30; b <= 0x39; ++b)
      for (int c = 0x81; c <= 0xFE; ++c)
        for (int d = 0x30; d <= 0x39; ++d)
          inputs.push_back({std::uint8_t(a), std::uint8_t(b), std::uint8_t(c), std::uint8_t(d)});
  for (int a : {0x85, 0x8F, 0x90, 0xA0, 0xE3, 0xE4, 0xFE})
    for (int b : {0x30, 0x32, 0x39})
      for (int c : {0x81, 0x9A, 0xFE})
        for (int d : {0x30, 0x35, 0x39})
          inputs.push_back({std::uint8_t(a), std::uint8_t(b), std::uint8_t(c), std::uint8_t(d)});
  for (std::string_view s : {std::string_view("\x81"), std::string_view("\x81\x30"),
                             std::string_view("\x81\x30\x81"), std::string_view("\x81\x30\x20"),
                             std::string_view("A\x81\x30\x81\x20"), std::string_view("\x84\x31\xa5\x30")})
    inputs.push_back(bytes(s));
  // The fixed seed makes a failing random input come up again on the next run.
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 12);
  for (int i = 0; i < 3000; ++i) {
    // Length 0 is allowed; it becomes a blank line, which the script answers with a blank line, so
    // positions stay aligned.
    std::vector<std::uint8_t> v(len(gen));
    // Bias towards the multi-byte ranges.
    for (auto& c : v) c = std::uint8_t(byte(gen) < 64 ? 0x30 + byte(gen) % 10 : byte(gen));
    inputs.push_back(v);
  }

  // mkdtemp replaces the XXXXXX in place, so the path must be a writable string and is only valid
  // after the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "gbk-decode-XXXXXX").string();
  ASSERT_TRUE(mkdtemp(tmpl.data()));
  const std::filesystem::path dir = tmpl;
  {
    // The inner scope closes the stream, which flushes all inputs to disk before Python opens the
    // file.
    std::ofstream in(dir / "in.txt");
    for (const auto& v : inputs) in << hex(v) << '\n';
  }
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // runs. Results are written as hex because a decoded line break would otherwise split a line and
  // shift every later comparison.
  std::ofstream(dir / "ref.py") << "import sys\n"
                                   "out = open(sys.argv[2], 'w', encoding='utf-8', newline='\\n')\n"
                                   "for line in open(sys.argv[1]):\n"
                                   "    s = bytes.fromhex(line.strip()).decode('gb18030', 'replace')\n"
                                   "    out.write(s.encode('utf-8').hex() + '\\n')\n";
  fontdock::testing::run_python((dir / "ref.py").string(),
                                (dir / "in.txt").string() + " " + (dir / "out.txt").string());
  std::ifstream ref(dir / "out.txt");
  std::string line;
  std::size_t i = 0, mismatches = 0;
  while (std::getline(ref, line) && i < inputs.size()) {
    const std::string got = fp::decode_gbk(inputs[i]);
    const std::string got_hex = hex({reinterpret_cast<const std::uint8_t*>(got.data()), got.size()});
    // Every mismatch is counted but only the first nine are printed, which keeps the log readable
    // if the decoder is broadly wrong.
    if (got_hex != line && ++mismatches < 10)
      ADD_FAILURE() << "input " << hex(inputs[i]) << " gave " << got_hex << ", codec " << line;
    ++i;
  }
  // The loop also ends when the reference file runs short, so without this check a script that
  // died early could pass.
  EXPECT_EQ(i, inputs.size());
  EXPECT_EQ(mismatches, 0u);
  std::filesystem::remove_all(dir);
}

TEST(Utf16Decode, ReplacesUnpairedSurrogatesAndOddByte) {
  // Inputs containing zero bytes carry an explicit length, since a view made from a plain literal
  // would stop at the first zero. The pair D83D DE00 combines to 0x10000 + (0x3D << 10) + 0x200 =
  // U+1F600.
  struct Case {
    std::string_view in;
    bool big_endian;
    std::string_view out;
  } cases[] = {
      {std::string_view("\x00\x41\x4E\x2D", 4), true, "A\xE4\xB8\xAD"},
      {std::string_view("\x41\x00\x2D\x4E", 4), false, "A\xE4\xB8\xAD"},
      {std::string_view("\xD8\x3D\xDE\x00", 4), true, "\xF0\x9F\x98\x80"},
      {std::string_view("\xD8\x00\x00\x41", 4), true, "\xEF\xBF\xBD" "A"},
      {std::string_view("\xDC\x00", 2), true, "\xEF\xBF\xBD"},
      {std::string_view("\x00\x41\x00", 3), true, "A\xEF\xBF\xBD"},
      {std::string_view(""), true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fp::decode_utf16_lossy(bytes(c.in), c.big_endian), c.out) << c.out;
}

TEST(Utf8Decode, ReplacesMaximalSubparts) {
  // One replacement stands for the longest prefix that could still start a valid sequence: E4 B8
  // before A gives one, while ED A0 80 gives three because A0 may not follow ED.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"abc", "abc"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"\xE4\xB8" "A", "\xEF\xBF\xBD" "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fp::decode_utf8_lossy(bytes(c.in)), c.out);
    // No input contains U+FFFD itself, so output equal to input means nothing was replaced, which
    // is exactly when the bytes are valid.
    EXPECT_EQ(fp::is_valid_utf8(bytes(c.in)), c.in == c.out);
  }
}
