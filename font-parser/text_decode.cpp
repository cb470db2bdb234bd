/*
 * Decodes UTF-16, UTF-8 and GBK/GB18030 bytes into UTF-8 strings, putting U+FFFD where the input
 * is malformed or has no mapping. append_utf8 encodes code points for all three decoders. The
 * UTF-8 check and the lossy UTF-8 decoder share one sequence scanner, so they agree on what is
 * well formed. decode_gbk splits the text into sequences itself, looks in the override table first
 * and leaves the rest to iconv.
 */
#include "font-parser/text_decode.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace fontdock::font_parser {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Where glibc follows the 2005 mapping but Python's codec keeps the older
// private-use assignments (and the reverse), the codec wins.
struct Override {
  // The sequence's bytes with the first one highest, so A6 D9 is 0xa6d9.
  std::uint32_t code;
  char32_t value;
};
// Must stay sorted by code for the binary search in find_override, which puts two-byte codes
// before four-byte ones. The array size must match too: spare entries would be zero and break the
// order at the end.
constexpr std::array<Override, 44> kOverrides{{
    {0xa6d9, 0xE78D},     {0xa6da, 0xE78E},     {0xa6db, 0xE78F},     {0xa6dc, 0xE790},
    {0xa6dd, 0xE791},     {0xa6de, 0xE792},     {0xa6df, 0xE793},     {0xa6ec, 0xE794},
    {0xa6ed, 0xE795},     {0xa6f3, 0xE796},     {0xa8bc, 0xE7C7},     {0xfe51, 0xE816},
    {0xfe52, 0xE817},     {0xfe53, 0xE818},     {0xfe59, 0xE81E},     {0xfe61, 0xE826},
    {0xfe66, 0xE82B},     {0xfe67, 0xE82C},     {0xfe6c, 0xE831},     {0xfe6d, 0xE832},
    {0xfe76, 0xE83B},     {0xfe7e, 0xE843},     {0xfe90, 0xE854},     {0xfe91, 0xE855},
    {0xfea0, 0xE864},     {0x8135f437, 0x1E3F}, {0x82359037, 0x9FB4}, {0x82359038, 0x9FB5},
    {0x82359039, 0x9FB6}, {0x82359130, 0x9FB7}, {0x82359131, 0x9FB8}, {0x82359132, 0x9FB9},
    {0x82359133, 0x9FBA}, {0x82359134, 0x9FBB}, {0x84318236, 0xFE10}, {0x84318237, 0xFE11},
    {0x84318238, 0xFE12}, {0x84318239, 0xFE13}, {0x84318330, 0xFE14}, {0x84318331, 0xFE15},
    {0x84318332, 0xFE16}, {0x84318333, 0xFE17}, {0x84318334, 0xFE18}, {0x84318335, 0xFE19},
}};

std::optional<char32_t> find_override(std::uint32_t code) {
  auto it = std::lower_bound(kOverrides.begin(), kOverrides.end(), code,
                             [](const Override& o, std::uint32_t c) { return o.code < c; });
  if (it != kOverrides.end() && it->code == code) return it->value;
  return std::nullopt;
}

// One conversion descriptor per thread: iconv_t is not safe to share.
class Gb18030 {
 public:
  // If the converter cannot be opened, convert returns false for everything, and decode_gbk still
  // handles ASCII and the overrides.
  Gb18030() : cd_(iconv_open("UTF-8", "GB18030")) {}
  ~Gb18030() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  Gb18030(const Gb18030&) = delete;
  Gb18030& operator=(const Gb18030&) = delete;

  // Converts one complete multi-byte sequence; false when it has no mapping.
  bool convert(const std::uint8_t* seq, std::size_t n, std::string& out) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return false;
    // iconv takes a pointer to non-const input, hence the copy.
    char in[4];
    if (n > sizeof in) return false;
    std::memcpy(in, seq, n);
    char buf[8];
    char* ip = in;
    char* op = buf;
    std::size_t il = n;
    std::size_t ol = sizeof buf;
    // Returns the descriptor to its initial state, so a sequence that failed earlier cannot affect
    // this one.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    // Success needs the whole input consumed and some output produced. Nothing is appended to out
    // otherwise, so the caller can add its replacement cleanly.
    if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1) || il != 0 || op == buf)
      return false;
    out.append(buf, op);
    return true;
  }

 private:
  iconv_t cd_;
};

bool in(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) { return b >= lo && b <= hi; }

}  // namespace

// Picks the length by range; U+FFFD becomes EF BF BD. Surrogates and values above 0x10FFFF are not
// rejected here, so callers must not pass them.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// Reads whole 16-bit units and ignores an odd last byte, which decode_utf16_lossy accounts for.
void decode_utf16(Bytes bytes, bool big_endian, std::string& out) {
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> char32_t {
    std::uint8_t a = bytes[2 * i], b = bytes[2 * i + 1];
    return big_endian ? (char32_t(a) << 8 | b) : (char32_t(b) << 8 | a);
  };
  out.reserve(out.size() + units);
  for (std::size_t i = 0; i < units; ++i) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      char32_t v = unit(i + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // The high surrogate supplies the upper ten bits and the low one the lower ten: D83D DE00
        // gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate without its partner becomes one replacement, and the unit after it is decoded on
    // its own.
    if (u >= 0xD800 && u <= 0xDFFF) u = kReplacement;
    append_utf8(out, u);
  }
}

}  // namespace

std::string decode_utf16_lossy(Bytes bytes, bool big_endian) {
  std::string out;
  decode_utf16(bytes, big_endian, out);
  if (bytes.size() % 2 != 0) append_utf8(out, kReplacement);
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at i, or 0 with `bad` set to the
// length of its maximal ill-formed subpart (at least 1).
std::size_t utf8_sequence(Bytes b, std::size_t i, std::size_t& bad) {
  const std::uint8_t c = b[i];
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // The second byte's range is narrowed for four lead bytes: after E0 and F0 to exclude overlong
  // forms, after ED to exclude surrogates, and after F4 to stay within U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (in(c, 0xC2, 0xDF)) {
    need = 1;
  } else if (in(c, 0xE0, 0xEF)) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (in(c, 0xF0, 0xF4)) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes and the leads C0, C1 and F5 to FF end up here and count as one bad
    // byte.
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= b.size()) return 0;
    const std::uint8_t t = b[i + k];
    if (k == 1 ? !in(t, lo, hi) : !in(t, 0x80, 0xBF)) return 0;
    // Grows only after a byte has been accepted, so the byte that breaks the sequence is never
    // swallowed.
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

// Empty input is valid.
bool is_valid_utf8(Bytes bytes) {
  for (std::size_t i = 0, bad = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string decode_utf8_lossy(Bytes bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0, bad = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) {
      append_utf8(out, kReplacement);
      // bad is at least 1, so the loop always advances.
      i += bad;
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data()) + i, n);
      i += n;
    }
  }
  return out;
}

std::string decode_gbk(Bytes b) {
  // Opened on a thread's first call and reused by its later ones, which avoids an iconv_open per
  // string.
  thread_local Gb18030 codec;
  std::string out;
  out.reserve(b.size() * 2);
  const std::size_t n = b.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // A sequence cut off by the end of the text is one replacement.
    if (i + 1 >= n) {
      append_utf8(out, kReplacement);
      break;
    }
    const std::uint8_t c2 = b[i + 1];
    std::size_t len = 0;
    // A digit as second byte marks the four-byte form. If fewer than four bytes remain, the whole
    // rest becomes one replacement and decoding ends.
    if (in(c2, 0x30, 0x39)) {
      if (i + 3 >= n) {
        append_utf8(out, kReplacement);
        break;
      }
      if (in(c, 0x81, 0xFE) && in(b[i + 2], 0x81, 0xFE) && in(b[i + 3], 0x30, 0x39)) len = 4;
    } else if (in(c, 0x81, 0xFE) && (in(c2, 0x40, 0x7E) || in(c2, 0x80, 0xFE))) {
      len = 2;
    }
    bool ok = false;
    if (len != 0) {
      std::uint32_t code = 0;
      for (std::size_t k = 0; k < len; ++k) code = code << 8 | b[i + k];
      // The table has to be asked first, because iconv may map these same codes to different
      // characters.
      if (auto o = find_override(code)) {
        append_utf8(out, *o);
        ok = true;
      } else {
        ok = codec.convert(b.data() + i, len, out);
      }
    }
    if (ok) {
      i += len;
    } else {
      append_utf8(out, kReplacement);
      // Skips the lead byte alone, so what follows gets its own chance: 81 20 decodes to a
      // replacement and a space.
      ++i;
    }
  }
  return out;
}

}  // namespace fontdock::font_parser
