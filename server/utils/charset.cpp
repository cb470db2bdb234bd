/*
 * Turns HTTP bodies and text files into UTF-8, along two separate paths. For a body,
 * decode_body_text settles on one encoding, from a byte-order mark or else through
 * charset_of_content_type and encoding_for_label, and decode_with picks the decoder: a font_parser
 * routine, the gb18030 tables or iconv. Bad input there becomes U+FFFD and the call still returns
 * text. For a file, text_form works out the form, the caller takes off the byte-order mark, and
 * decode_text and encode_text convert exactly or not at all. Apart from the gb18030 tables, built
 * once on first use, nothing is kept between calls.
 */
#include "server/utils/charset.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>

#include "font-parser/text_decode.hpp"
#include "server/utils/text.hpp"

namespace fontdock::utils {

namespace {

// Labels must be stored in lower case: encoding_for_label lowers its input and then compares
// exactly, so an entry with a capital would never match. The encoding must be a name decode_with
// knows, or the body ends up read as UTF-8.
struct Label {
  std::string_view label;
  std::string_view encoding;
};

// The label table of the WHATWG Encoding Standard.
constexpr std::array kLabels = std::to_array<Label>({
    {"unicode-1-1-utf-8", "utf-8"}, {"unicode11utf8", "utf-8"}, {"unicode20utf8", "utf-8"}, {"utf-8", "utf-8"},
    {"utf8", "utf-8"}, {"x-unicode20utf8", "utf-8"},
    {"866", "ibm866"}, {"cp866", "ibm866"}, {"csibm866", "ibm866"}, {"ibm866", "ibm866"},
    {"csisolatin2", "iso-8859-2"}, {"iso-8859-2", "iso-8859-2"}, {"iso-ir-101", "iso-8859-2"},
    {"iso8859-2", "iso-8859-2"}, {"iso88592", "iso-8859-2"}, {"iso_8859-2", "iso-8859-2"},
    {"iso_8859-2:1987", "iso-8859-2"}, {"l2", "iso-8859-2"}, {"latin2", "iso-8859-2"},
    {"csisolatin3", "iso-8859-3"}, {"iso-8859-3", "iso-8859-3"}, {"iso-ir-109", "iso-8859-3"},
    {"iso8859-3", "iso-8859-3"}, {"iso88593", "iso-8859-3"}, {"iso_8859-3", "iso-8859-3"},
    {"iso_8859-3:1988", "iso-8859-3"}, {"l3", "iso-8859-3"}, {"latin3", "iso-8859-3"},
    {"csisolatin4", "iso-8859-4"}, {"iso-8859-4", "iso-8859-4"}, {"iso-ir-110", "iso-8859-4"},
    {"iso8859-4", "iso-8859-4"}, {"iso88594", "iso-8859-4"}, {"iso_8859-4", "iso-8859-4"},
    {"iso_8859-4:1988", "iso-8859-4"}, {"l4", "iso-8859-4"}, {"latin4", "iso-8859-4"},
    {"csisolatincyrillic", "iso-8859-5"}, {"cyrillic", "iso-8859-5"}, {"iso-8859-5", "iso-8859-5"},
    {"iso-ir-144", "iso-8859-5"}, {"iso8859-5", "iso-8859-5"}, {"iso88595", "iso-8859-5"},
    {"iso_8859-5", "iso-8859-5"}, {"iso_8859-5:1988", "iso-8859-5"},
    {"arabic", "iso-8859-6"}, {"asmo-708", "iso-8859-6"}, {"csiso88596e", "iso-8859-6"},
    {"csiso88596i", "iso-8859-6"}, {"csisolatinarabic", "iso-8859-6"}, {"ecma-114", "iso-8859-6"},
    {"iso-8859-6", "iso-8859-6"}, {"iso-8859-6-e", "iso-8859-6"}, {"iso-8859-6-i", "iso-8859-6"},
    {"iso-ir-127", "iso-8859-6"}, {"iso8859-6", "iso-8859-6"}, {"iso88596", "iso-8859-6"},
    {"iso_8859-6", "iso-8859-6"}, {"iso_8859-6:1987", "iso-8859-6"},
    {"csisolatingreek", "iso-8859-7"}, {"ecma-118", "iso-8859-7"}, {"elot_928", "iso-8859-7"},
    {"greek", "iso-8859-7"}, {"greek8", "iso-8859-7"}, {"iso-8859-7", "iso-8859-7"}, {"iso-ir-126", "iso-8859-7"},
    {"iso8859-7", "iso-8859-7"}, {"iso88597", "iso-8859-7"}, {"iso_8859-7", "iso-8859-7"},
    {"iso_8859-7:1987", "iso-8859-7"}, {"sun_eu_greek", "iso-8859-7"},
    {"csiso88598e", "iso-8859-8"}, {"csisolatinhebrew", "iso-8859-8"}, {"hebrew", "iso-8859-8"},
    {"iso-8859-8", "iso-8859-8"}, {"iso-8859-8-e", "iso-8859-8"}, {"iso-ir-138", "iso-8859-8"},
    {"iso8859-8", "iso-8859-8"}, {"iso88598", "iso-8859-8"}, {"iso_8859-8", "iso-8859-8"},
    {"iso_8859-8:1988", "iso-8859-8"}, {"visual", "iso-8859-8"},
    {"csiso88598i", "iso-8859-8-i"}, {"iso-8859-8-i", "iso-8859-8-i"}, {"logical", "iso-8859-8-i"},
    {"csisolatin6", "iso-8859-10"}, {"iso-8859-10", "iso-8859-10"}, {"iso-ir-157", "iso-8859-10"},
    {"iso8859-10", "iso-8859-10"}, {"iso885910", "iso-8859-10"}, {"l6", "iso-8859-10"}, {"latin6", "iso-8859-10"},
    {"iso-8859-13", "iso-8859-13"}, {"iso8859-13", "iso-8859-13"}, {"iso885913", "iso-8859-13"},
    {"iso-8859-14", "iso-8859-14"}, {"iso8859-14", "iso-8859-14"}, {"iso885914", "iso-8859-14"},
    {"csisolatin9", "iso-8859-15"}, {"iso-8859-15", "iso-8859-15"}, {"iso8859-15", "iso-8859-15"},
    {"iso885915", "iso-8859-15"}, {"iso_8859-15", "iso-8859-15"}, {"l9", "iso-8859-15"},
    {"iso-8859-16", "iso-8859-16"},
    {"cskoi8r", "koi8-r"}, {"koi", "koi8-r"}, {"koi8", "koi8-r"}, {"koi8-r", "koi8-r"}, {"koi8_r", "koi8-r"},
    {"koi8-ru", "koi8-u"}, {"koi8-u", "koi8-u"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "gbk"}, {"csgb2312", "gbk"}, {"csiso58gb231280", "gbk"}, {"gb2312", "gbk"}, {"gb_2312", "gbk"},
    {"gb_2312-80", "gbk"}, {"gbk", "gbk"}, {"iso-ir-58", "gbk"}, {"x-gbk", "gbk"},
    {"gb18030", "gb18030"},
    {"big5", "big5"}, {"big5-hkscs", "big5"}, {"cn-big5", "big5"}, {"csbig5", "big5"}, {"x-x-big5", "big5"},
    {"cseucpkdfmtjapanese", "euc-jp"}, {"euc-jp", "euc-jp"}, {"x-euc-jp", "euc-jp"},
    {"csiso2022jp", "iso-2022-jp"}, {"iso-2022-jp", "iso-2022-jp"},
    {"csshiftjis", "shift_jis"}, {"ms932", "shift_jis"}, {"ms_kanji", "shift_jis"}, {"shift-jis", "shift_jis"},
    {"shift_jis", "shift_jis"}, {"sjis", "shift_jis"}, {"windows-31j", "shift_jis"}, {"x-sjis", "shift_jis"},
    {"cseuckr", "euc-kr"}, {"csksc56011987", "euc-kr"}, {"euc-kr", "euc-kr"}, {"iso-ir-149", "euc-kr"},
    {"korean", "euc-kr"}, {"ks_c_5601-1987", "euc-kr"}, {"ks_c_5601-1989", "euc-kr"}, {"ksc5601", "euc-kr"},
    {"ksc_5601", "euc-kr"}, {"windows-949", "euc-kr"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},
    {"unicodefffe", "utf-16be"}, {"utf-16be", "utf-16be"},
    {"csunicode", "utf-16le"}, {"iso-10646-ucs-2", "utf-16le"}, {"ucs-2", "utf-16le"}, {"unicode", "utf-16le"},
    {"unicodefeff", "utf-16le"}, {"utf-16", "utf-16le"}, {"utf-16le", "utf-16le"},
    {"x-user-defined", "x-user-defined"},
});

// The system converter's name for the encodings not decoded here by hand.
constexpr std::array kIconvNames = std::to_array<std::pair<std::string_view, const char*>>({
    {"ibm866", "IBM866"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"}, {"iso-8859-5", "ISO-8859-5"}, {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"}, {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-i", "ISO-8859-8"},
    {"iso-8859-10", "ISO-8859-10"}, {"iso-8859-13", "ISO-8859-13"}, {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"}, {"iso-8859-16", "ISO-8859-16"}, {"koi8-r", "KOI8-R"}, {"koi8-u", "KOI8-U"},
    {"macintosh", "MACINTOSH"}, {"windows-874", "CP874"}, {"windows-1250", "CP1250"},
    {"windows-1251", "CP1251"}, {"windows-1252", "CP1252"}, {"windows-1253", "CP1253"},
    {"windows-1254", "CP1254"}, {"windows-1255", "CP1255"}, {"windows-1256", "CP1256"},
    {"windows-1257", "CP1257"}, {"windows-1258", "CP1258"}, {"x-mac-cyrillic", "MAC-CYRILLIC"},
    {"big5", "BIG5-HKSCS"}, {"euc-jp", "EUC-JP"}, {"iso-2022-jp", "ISO-2022-JP"}, {"shift_jis", "CP932"},
    {"euc-kr", "CP949"},
});

// Form feed counts as space and vertical tab does not, whatever the locale, which isspace would
// not guarantee.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The result is a view into the same storage as the argument, so it lives no longer than that
// does. Text of spaces alone gives an empty view.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Bytes outside A to Z, those from 0x80 up included, pass through unchanged, with no part played
// by the locale.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

font_parser::Bytes bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Through iconv, one U+FFFD for each byte it cannot take; with `c1_controls`
// a byte from 0x80 to 0x9F the code page leaves unassigned stands for the
// control character of the same number, as browsers read windows-1252.
std::string decode_iconv(const char* name, std::string_view in, bool c1_controls = false) {
  // iconv_open takes the target encoding first and the source second.
  iconv_t cd = iconv_open("UTF-8", name);
  // A system converter that lacks this code page is not reported to the caller: the text is read
  // as UTF-8 instead, with U+FFFD for what does not fit.
  if (cd == reinterpret_cast<iconv_t>(-1)) return font_parser::decode_utf8_lossy(bytes_of(in));
  std::string out;
  std::array<char, 4096> buf;
  // iconv's signature wants a non-const input pointer, but it moves the pointer and does not write
  // to the text.
  char* ip = const_cast<char*>(in.data());
  std::size_t il = in.size();
  while (il > 0) {
    char* op = buf.data();
    std::size_t ol = buf.size();
    // iconv moves ip and il past what it converted and op past what it wrote, even when it stops
    // on an error. The output is therefore appended before the result is looked at; otherwise the
    // good text ahead of a bad byte would be lost.
    std::size_t r = iconv(cd, &ip, &il, &op, &ol);
    out.append(buf.data(), static_cast<std::size_t>(op - buf.data()));
    if (r == static_cast<std::size_t>(-1)) {
      // The buffer was full, which is no fault of the input. The next round goes on from ip with
      // an empty buffer, and 4096 bytes hold at least one character, so the loop makes progress.
      if (errno == E2BIG) continue;
      // After a failed sequence ip points at its first byte. For windows-1252 a byte such as 0x81,
      // which the code page leaves unassigned, becomes U+0081 here; in the other encodings it
      // becomes U+FFFD.
      unsigned char byte = static_cast<unsigned char>(*ip);
      if (c1_controls && byte >= 0x80 && byte <= 0x9F)
        font_parser::append_utf8(out, static_cast<char32_t>(byte));
      else
        out += kReplacement;  // EILSEQ or a truncated sequence at the end
      // One byte is skipped, not the whole sequence, so a following byte gets its own chance: in
      // shift_jis, 0x81 0x20 gives U+FFFD and then a space.
      ++ip;
      --il;
      // Null arguments put the converter back in its initial shift state. This matters for
      // stateful encodings such as ISO-2022-JP, where an escape sequence changes how later bytes
      // are read.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  // A converter can hold back a character, such as a base letter that a combining mark might
  // follow. This last call with no input writes it out; without it the end of the text could go
  // missing.
  char* op = buf.data();
  std::size_t ol = buf.size();
  iconv(cd, nullptr, nullptr, &op, &ol);
  out.append(buf.data(), static_cast<std::size_t>(op - buf.data()));
  iconv_close(cd);
  return out;
}

// The Encoding Standard's gb18030 decoder, which every "gbk" label uses too.
// Each sequence is mapped once by the name-table decoder; the standard reads a
// few sequences differently, and recovers from bad ones in its own way.
class WebGb18030 {
 public:
  // Fills both tables by building the byte sequence of each pointer and decoding it, 63360 small
  // decodes in all. The corrections must come after the loops, which would otherwise overwrite
  // them.
  WebGb18030() {
    for (std::size_t p = 0; p < two_.size(); ++p) {
      // A pointer is row times 190 plus trail, and the trail bytes skip 0x7F. Trails 0 to 62 map
      // to 0x40 to 0x7E, and 63 to 189 to 0x80 to 0xFE. Pointer 7533 is row 39, trail 123, which
      // gives 0xA8 0xBC.
      std::size_t trail = p % 190;
      std::uint8_t seq[2] = {static_cast<std::uint8_t>(p / 190 + 0x81),
                             static_cast<std::uint8_t>(trail + (trail < 0x3F ? 0x40 : 0x41))};
      two_[p] = single_code_point(seq);
    }
    for (const auto& [pointer, value] : kTwoByte) two_[pointer] = value;
    for (std::size_t p = 0; p < four_.size(); ++p) {
      // The four bytes count like digits with 126, 10, 126 and 10 values, so one step of the first
      // is 10 * 126 * 10 = 12600 pointers. Pointer 7457 splits into 0, 5, 115 and 7, which gives
      // 0x81 0x35 0xF4 0x37.
      std::uint8_t seq[4] = {static_cast<std::uint8_t>(p / 12600 + 0x81),
                             static_cast<std::uint8_t>(p / 1260 % 10 + 0x30),
                             static_cast<std::uint8_t>(p / 10 % 126 + 0x81), static_cast<std::uint8_t>(p % 10 + 0x30)};
      four_[p] = single_code_point(seq);
    }
    // kTwoByte gives U+1E3F to the two-byte form, so this four-byte form takes the private-use
    // code point instead and no two sequences share the letter.
    four_[7457] = 0xE7C7;  // the standard keeps U+1E3F for 0xA8BC alone
  }

  // Walks the input once, looking at up to four bytes from i. Each pass of the loop either moves i
  // forward or ends the loop, and it adds one character or one U+FFFD. The method changes no
  // member, so threads can share one decoder.
  std::string decode(std::string_view in) const {
    std::string out;
    // A two-byte Chinese character usually takes three bytes in UTF-8, hence half as much again.
    // It is a hint: the string still grows if needed.
    out.reserve(in.size() + in.size() / 2);
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
    auto between = [](std::uint8_t b, std::uint8_t lo, std::uint8_t hi) { return b >= lo && b <= hi; };
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
      const std::uint8_t first = byte(i);
      if (first < 0x80) {
        out += static_cast<char>(first);
        ++i;
        continue;
      }
      if (first == 0x80) {
        out += "\xE2\x82\xAC";  // U+20AC
        ++i;
        continue;
      }
      // 0xFF starts no sequence, and a lead byte at the very end has nothing to pair with. This
      // test also makes the read of byte i + 1 below stay in range.
      if (first == 0xFF || i + 1 == n) {
        out += kReplacement;
        ++i;
        continue;
      }
      const std::uint8_t second = byte(i + 1);
      // A second byte from 0x30 to 0x39 marks a four-byte sequence, since two-byte trails begin at
      // 0x40.
      if (between(second, 0x30, 0x39)) {
        // Four bytes; a bad third or fourth byte costs only the first one.
        if (i + 2 == n || (i + 3 == n && between(byte(i + 2), 0x81, 0xFE))) {
          out += kReplacement;  // cut off by the end
          break;
        }
        // The order of the tests matters. With three bytes left, the check above has let through
        // only a bad third byte, so the first test here is true and byte i + 3, past the end, is
        // not read.
        if (!between(byte(i + 2), 0x81, 0xFE) || !between(byte(i + 3), 0x30, 0x39)) {
          out += kReplacement;
          // The digit and whatever follows are read again: 0x81 0x30 0x20 0x41 gives U+FFFD, then
          // "0", a space and "A".
          ++i;
          continue;
        }
        // The reverse of the split in the constructor. For 0x90 0x30 0x81 0x30 it is 15 * 10 *
        // 1260 = 189000, the first pointer of the supplementary planes, which maps to U+10000. The
        // last, 1237575, maps to U+10FFFF.
        std::uint32_t pointer = ((first - 0x81u) * 10 + (second - 0x30u)) * 1260 + (byte(i + 2) - 0x81u) * 10 +
                                (byte(i + 3) - 0x30u);
        // Zero stays for pointers from 39420 to 188999 and those above 1237575. Such a sequence is
        // well formed but unassigned, so it yields one U+FFFD and all four bytes are used up.
        char32_t c = 0;
        if (pointer < four_.size())
          c = four_[pointer];
        else if (pointer >= 189000 && pointer <= 1237575)
          c = 0x10000 + (pointer - 189000);
        append(out, c);
        i += 4;
        continue;
      }
      // Stays zero for a second byte outside both trail ranges, such as 0x20 or 0x7F, and for a
      // pair with no character in the table. Thus 0x81 0x20 gives U+FFFD and then a space, while a
      // failed pair with a second byte from 0x80 up is dropped whole.
      char32_t c = 0;
      if (between(second, 0x40, 0x7E) || between(second, 0x80, 0xFE))
        c = two_[(first - 0x81u) * 190 + (second - (second < 0x7F ? 0x40u : 0x41u))];
      append(out, c);
      // An ASCII second byte is read again on its own.
      i += c == 0 && second < 0x80 ? 1 : 2;
    }
    return out;
  }

 private:
  // Pointers where the standard's index differs from the name-table decoder,
  // which keeps the older private-use assignments.
  static constexpr std::pair<std::uint16_t, char32_t> kTwoByte[] = {
      {6555, 0x3000},   // 0xA3A0
      {7182, 0xFE10},  {7183, 0xFE12},  {7184, 0xFE11},  {7185, 0xFE13},  {7186, 0xFE14},
      {7187, 0xFE15},  {7188, 0xFE16},  {7201, 0xFE17},  {7202, 0xFE18},  {7208, 0xFE19},
      {7533, 0x1E3F},   // 0xA8BC
      {23775, 0x9FB4}, {23783, 0x9FB5}, {23788, 0x9FB6}, {23789, 0x9FB7}, {23795, 0x9FB8},
      {23812, 0x9FB9}, {23829, 0x9FBA}, {23845, 0x9FBB},
  };

  // The one code point the name-table decoder makes of the sequence, or 0.
  static char32_t single_code_point(std::span<const std::uint8_t> seq) {
    // The decoder returns UTF-8 text, which may hold several characters when it does not take the
    // bytes as one sequence. Length and first byte together tell: two bytes starting below 0xC0
    // are two ASCII characters, for instance, and give 0.
    std::string utf8 = font_parser::decode_gbk(seq);
    auto u = reinterpret_cast<const unsigned char*>(utf8.data());
    char32_t c = 0;
    if (utf8.size() == 2 && u[0] >= 0xC0)
      c = (u[0] & 0x1Fu) << 6 | (u[1] & 0x3Fu);
    else if (utf8.size() == 3 && u[0] >= 0xE0 && u[0] < 0xF0)
      c = (u[0] & 0x0Fu) << 12 | (u[1] & 0x3Fu) << 6 | (u[2] & 0x3Fu);
    else if (utf8.size() == 4 && u[0] >= 0xF0)
      c = (u[0] & 0x07u) << 18 | (u[1] & 0x3Fu) << 12 | (u[2] & 0x3Fu) << 6 | (u[3] & 0x3Fu);
    // U+FFFD means the decoder had no mapping, so it is folded into 0, the one mark for "none" in
    // both tables.
    return c == 0xFFFD ? 0 : c;
  }

  // Zero can serve as the mark because a real NUL is a single byte below 0x80, which decode copies
  // before it reaches any table.
  static void append(std::string& out, char32_t c) {
    if (c == 0)
      out += kReplacement;
    else
      font_parser::append_utf8(out, c);
  }

  // 126 lead bytes, 0x81 to 0xFE, by 190 trail bytes.
  std::array<char32_t, 126 * 190> two_{};
  // Covers 0x81308130 to 0x8431A439, the four-byte sequences below U+10000; those above are
  // computed in decode.
  std::array<char32_t, 39420> four_{};
};

std::string decode_gb18030(std::string_view body) {
  // Built on the first call, and the language makes threads that arrive meanwhile wait for it.
  // Static storage also keeps about 250 KB of tables off the stack.
  static const WebGb18030 decoder;
  return decoder.decode(body);
}

// The encoding must be a canonical name as encoding_for_label returns it, not a raw label: "utf8"
// or "GBK" would match nothing here and be read as UTF-8.
std::string decode_with(std::string_view encoding, std::string_view body) {
  auto b = bytes_of(body);
  if (encoding == "utf-8") return font_parser::decode_utf8_lossy(b);
  if (encoding == "utf-16le") return font_parser::decode_utf16_lossy(b, false);
  if (encoding == "utf-16be") return font_parser::decode_utf16_lossy(b, true);
  if (encoding == "gbk" || encoding == "gb18030") return decode_gb18030(body);
  // Labels that map to "replacement" are not decoded at all: a body of whatever length becomes a
  // single U+FFFD, and an empty one stays empty.
  if (encoding == "replacement") return body.empty() ? std::string() : std::string(kReplacement);
  if (encoding == "x-user-defined") {
    std::string out;
    for (unsigned char c : body) {
      // The upper half maps to private-use characters one for one, so the bytes can be recovered:
      // 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
      if (c < 0x80)
        out += static_cast<char>(c);
      else
        font_parser::append_utf8(out, static_cast<char32_t>(0xF780 + (c - 0x80)));
    }
    return out;
  }
  // The label table's encodings are either handled above or listed in kIconvNames. One added to
  // the table alone would drop through to the UTF-8 fallback below.
  for (const auto& [name, iconv_name] : kIconvNames)
    if (name == encoding) return decode_iconv(iconv_name, body, name == "windows-1252");
  return font_parser::decode_utf8_lossy(b);
}

}  // namespace

// The returned view points into the constant table, so it outlives the label passed in. " UTF8 "
// is trimmed and lowered to "utf8" and yields "utf-8"; an empty label matches nothing.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  label = trim_ascii(label);
  std::string lowered;
  for (char c : label) lowered += lower_ascii(c);
  for (const auto& l : kLabels)
    if (l.label == lowered) return l.encoding;
  return std::nullopt;
}

// Returns the first charset parameter as written, with its case kept and without checking that it
// names an encoding; "charset=" gives an empty string, not nullopt. A control character other than
// tab, or a byte from 0x7F up, rejects the whole value.
std::optional<std::string> charset_of_content_type(std::string_view value) {
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return std::nullopt;
  for (char c : value)
    if (static_cast<unsigned char>(c) >= 0x7F) return std::nullopt;
  std::size_t semi = value.find(';');
  std::string_view essence = trim_ascii(value.substr(0, semi));
  // Both sides of the slash must be non-empty: "text", "/html" and "text/" are rejected, whatever
  // parameters follow.
  if (std::size_t slash = essence.find('/'); slash == std::string_view::npos || slash == 0 ||
                                             slash + 1 == essence.size())
    return std::nullopt;
  while (semi != std::string_view::npos) {
    // From here semi, eq and next count from the start of the shortened value, so each branch must
    // leave semi as an index into it.
    value.remove_prefix(semi + 1);
    // A quoted value may hold a semicolon.
    std::size_t eq = value.find('=');
    std::size_t next = value.find(';');
    // A parameter with no "=" before the next semicolon is skipped: in "text/html; foo;
    // charset=gbk" the "=" found belongs to charset, not to foo.
    if (eq == std::string_view::npos || (next != std::string_view::npos && next < eq)) {
      semi = next;
      continue;
    }
    std::string name;
    for (char c : trim_ascii(value.substr(0, eq))) name += lower_ascii(c);
    std::string_view rest = value.substr(eq + 1);
    std::string param;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash is dropped and the character after it taken literally, so an escaped quote
        // does not end the value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        param += rest[i];
      }
      // The search starts at the closing quote, or at the end if there is none, and next is then
      // shifted from rest to value. In ' a="x;y"; charset=gbk' eq is 2 and the semicolon after the
      // quote is at 5 in rest, so semi becomes 5 + 2 + 1 = 8.
      next = rest.find(';', i);
      semi = next == std::string_view::npos ? next : next + eq + 1;
    } else {
      next = rest.find(';');
      param = std::string(trim_ascii(rest.substr(0, next)));
      semi = next == std::string_view::npos ? next : next + eq + 1;
    }
    if (name == "charset") return param;
  }
  return std::nullopt;
}

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  // The marks are tested before the header is looked at, so a UTF-8 mark overrides "charset=gbk".
  if (body.starts_with("\xEF\xBB\xBF")) return decode_with("utf-8", body.substr(3));
  if (body.starts_with("\xFF\xFE")) return decode_with("utf-16le", body.substr(2));
  if (body.starts_with("\xFE\xFF")) return decode_with("utf-16be", body.substr(2));
  // Stands when there is no content type, no charset in it, or a label the table does not know.
  std::string_view encoding = "utf-8";
  if (content_type)
    if (auto charset = charset_of_content_type(*content_type))
      if (auto e = encoding_for_label(*charset)) encoding = *e;
  return decode_with(encoding, body);
}

namespace {

// Names with an explicit byte order are used because plain "UTF-16" would let iconv add or
// interpret a byte-order mark, which the callers handle apart. Both callers deal with utf8 before
// they get here.
const char* iconv_name(TextForm::Encoding encoding) {
  switch (encoding) {
    case TextForm::Encoding::utf16le: return "UTF-16LE";
    case TextForm::Encoding::utf16be: return "UTF-16BE";
    default: return "UTF-8";
  }
}

// Through iconv, all or nothing: any sequence it cannot take fails the whole.
std::optional<std::string> convert_exact(const char* to, const char* from, std::string_view in) {
  // A converter the system does not offer gives nullopt, the same as bad input.
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  char* ip = const_cast<char*>(in.data());
  std::size_t il = in.size();
  bool failed = false;
  while (il > 0 && !failed) {
    char* op = buf.data();
    std::size_t ol = buf.size();
    const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
    out.append(buf.data(), static_cast<std::size_t>(op - buf.data()));
    // A full buffer just means another round. Any other error ends the loop, including a sequence
    // cut off at the end, such as an odd number of bytes in UTF-16.
    failed = r == static_cast<std::size_t>(-1) && errno != E2BIG;
  }
  char* op = buf.data();
  std::size_t ol = buf.size();
  // Writes out what the converter still holds; it is skipped after a failure, when the output is
  // thrown away anyway.
  if (!failed && iconv(cd, nullptr, nullptr, &op, &ol) == static_cast<std::size_t>(-1)) failed = true;
  out.append(buf.data(), static_cast<std::size_t>(op - buf.data()));
  iconv_close(cd);
  if (failed) return std::nullopt;
  return out;
}

}  // namespace

TextForm text_form(std::string_view bytes) {
  using E = TextForm::Encoding;
  if (bytes.starts_with("\xEF\xBB\xBF")) return {E::utf8, true};
  if (bytes.starts_with("\xFF\xFE")) return {E::utf16le, true};
  if (bytes.starts_with("\xFE\xFF")) return {E::utf16be, true};
  // Text in UTF-16 that is mostly ASCII has a zero in every other byte: the
  // high bytes, second in little-endian order.
  std::size_t even = 0, odd = 0;
  // A sample of the first 4096 bytes decides. "A" is 0x41 0x00 in little-endian order, so its zero
  // falls on an odd index and counts towards utf16le.
  for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 4096); ++i)
    if (bytes[i] == 0) ++(i % 2 ? odd : even);
  // No zero bytes, or no bytes at all, means UTF-8 without a mark. Equal counts go to utf16be
  // below.
  if (even + odd == 0) return {};
  return {odd > even ? E::utf16le : E::utf16be, false};
}

// The views point at string literals, so they stay valid. None of the marks holds a zero byte,
// which would cut short a view made from a literal.
std::string_view byte_order_mark(const TextForm& form) {
  if (!form.bom) return {};
  switch (form.encoding) {
    case TextForm::Encoding::utf16le: return "\xFF\xFE";
    case TextForm::Encoding::utf16be: return "\xFE\xFF";
    default: return "\xEF\xBB\xBF";
  }
}

std::size_t code_unit_size(const TextForm& form) { return form.encoding == TextForm::Encoding::utf8 ? 1 : 2; }

// The body must come without its mark, which would otherwise be kept as U+FEFF at the start of the
// text. In UTF-16 an unpaired surrogate gives nullopt.
std::optional<std::string> decode_text(const TextForm& form, std::string_view body) {
  if (form.encoding == TextForm::Encoding::utf8) {
    if (!is_valid_utf8(body)) return std::nullopt;
    return std::string(body);
  }
  return convert_exact("UTF-8", iconv_name(form.encoding), body);
}

// A failed conversion gives an empty string, the same as empty input, so a caller that must tell
// them apart has to check the input first.
std::string encode_text(const TextForm& form, std::string_view utf8) {
  if (form.encoding == TextForm::Encoding::utf8) return std::string(utf8);
  return convert_exact(iconv_name(form.encoding), "UTF-8", utf8).value_or(std::string());
}

}  // namespace fontdock::utils
