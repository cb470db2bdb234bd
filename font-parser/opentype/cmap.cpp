/*
 * Turns a character into a glyph id by trying a cmap table's encoding records in order. For each
 * record, lookup_glyph finds the subtable, reads its format number and runs that format's size
 * test before its finder. The finders then read headers and fixed arrays without bounds checks of
 * their own, so a size test and its finder must change together. A finder that comes back empty
 * lets the next record try.
 */
#include "font-parser/opentype/cmap.hpp"

namespace fontdock::opentype {
namespace {

using Glyph = std::optional<std::uint16_t>;

// Each format: `valid` tests the subtable (a failure ends the whole search),
// `find` looks a character up in a valid subtable.

bool valid0(Bytes s) { return s.size() >= 262; }
Glyph find0(Bytes s, std::uint32_t c) {
  if (c >= 256) return std::nullopt;
  std::uint8_t g = s.u8(6 + c);
  if (g == 0) return std::nullopt;
  return g;
}

// Each of the 256 keys is a sub-header index times 8, so the largest key gives the number of
// sub-headers: a maximum of 16 means indexes 0 to 2, hence 3.
std::uint32_t sub_header_count2(Bytes s) {
  std::uint16_t max_key = 0;
  for (std::size_t i = 0; i < 256; ++i) max_key = std::max(max_key, s.u16(6 + i * 2));
  return std::uint32_t(max_key / 8) + 1;
}
bool valid2(Bytes s) {
  if (s.size() <= 517) return false;
  return s.has(518, std::size_t(sub_header_count2(s)) * 8);
}
Glyph find2(Bytes s, std::uint32_t c) {
  if (c >= 65536) return std::nullopt;
  // The high byte picks the sub-header and the low byte is looked up inside it. For 0x8140 the key
  // is at 6 + 0x81 * 2 = 264, and 0x40 is then tested against first and count.
  std::uint32_t index = c < 255 ? 0 : s.u16(6 + (c >> 8) * 2) / 8;
  if (index >= sub_header_count2(s)) return std::nullopt;
  std::size_t sh = 518 + std::size_t(index) * 8;
  std::uint16_t first = s.u16(sh), count = s.u16(sh + 2);
  std::int16_t delta = s.i16(sh + 4);
  std::uint16_t range_offset = s.u16(sh + 6);
  std::uint32_t lo = c & 0xFF;
  if (std::uint32_t(first) + count > 0xFFFF) return std::nullopt;
  if (lo < first || lo >= std::uint32_t(first) + count) return std::nullopt;
  // range_offset counts from its own field at sh + 6, not from the start of the subtable. The
  // target can lie anywhere, so it gets its own bounds check.
  std::size_t at = sh + 6 + range_offset + 2 * std::size_t(lo - first);
  if (!s.has(at, 2)) return std::nullopt;
  std::uint16_t entry = s.u16(at);
  if (entry == 0) return std::nullopt;
  std::int32_t sum = std::int32_t(entry) + delta;
  if (sum < 0) return std::nullopt;
  return std::uint16_t(sum);
}

bool valid4(Bytes s) {
  if (s.size() < 8) return false;
  std::uint16_t seg_x2 = s.u16(6);
  if (seg_x2 < 2) return false;
  std::size_t seg = seg_x2 / 2;
  // endCode, pad, startCode, idDelta, idRangeOffset.
  return s.has(14, seg * 2) && s.has(16 + seg * 2, seg * 2) && s.has(16 + seg * 4, seg * 2) &&
         s.has(16 + seg * 6, seg * 2);
}
// Binary search for the segment with end code >= c and start code <= c. It relies on segments
// being sorted and not overlapping; a character in a gap runs the range empty and gives nothing.
Glyph find4(Bytes s, std::uint32_t c) {
  if (c >= 65536) return std::nullopt;
  std::size_t seg = s.u16(6) / 2;
  std::size_t start = 0, end = seg;
  while (end > start) {
    std::size_t mid = (start + end) / 2;
    std::uint16_t end_code = s.u16(14 + mid * 2);
    if (end_code >= c) {
      std::uint16_t start_code = s.u16(16 + seg * 2 + mid * 2);
      if (start_code > c) {
        end = mid;
        continue;
      }
      std::uint16_t delta = s.u16(16 + seg * 4 + mid * 2);
      std::uint16_t range_offset = s.u16(16 + seg * 6 + mid * 2);
      if (range_offset == 0xFFFF) return std::nullopt;
      // Without a range offset the glyph is c + delta modulo 65536, which is how a delta acts as
      // negative: 0x41 with delta 0xFFC4 gives 5.
      if (range_offset == 0) return std::uint16_t(c + delta);
      std::uint32_t delta_chars = 2 * (c - start_code);
      if (delta_chars > 0xFFFF) return std::nullopt;
      std::uint16_t at = std::uint16_t(16 + 6 * seg + 2 * mid + range_offset + delta_chars);
      if (!s.has(at, 2)) return std::nullopt;
      std::uint16_t entry = s.u16(at);
      if (entry == 0) return std::nullopt;
      std::int16_t g = std::int16_t(std::uint16_t(entry + delta));
      if (g < 0) return std::nullopt;
      return std::uint16_t(g);
    }
    start = mid + 1;
  }
  return std::nullopt;
}

bool valid6(Bytes s) { return s.size() >= 10 && s.has(10, std::size_t(s.u16(8)) * 2); }
Glyph find6(Bytes s, std::uint32_t c) {
  std::uint16_t first = s.u16(6), count = s.u16(8);
  // The test c < first comes before the subtraction, which would wrap around for smaller
  // characters.
  if (c >= 65536 || c < first || c - first >= count) return std::nullopt;
  return s.u16(10 + std::size_t(c - first) * 2);
}

bool valid10(Bytes s) { return s.size() >= 20 && s.has(20, std::size_t(s.u32(16)) * 2); }
Glyph find10(Bytes s, std::uint32_t c) {
  std::uint32_t first = s.u32(12), count = s.u32(16);
  if (c < first || c - first >= count) return std::nullopt;
  return s.u16(20 + std::size_t(c - first) * 2);
}

bool valid12(Bytes s) { return s.size() >= 16 && s.has(16, std::size_t(s.u32(12)) * 12); }
// Narrows to the last group whose first character is <= c, or group 0 if there is none. Needs
// groups sorted by first character.
Glyph find12(Bytes s, std::uint32_t c) {
  std::uint32_t n = s.u32(12);
  if (n == 0) return std::nullopt;
  std::uint32_t base = 0, size = n;
  while (size > 1) {
    std::uint32_t half = size / 2, mid = base + half;
    if (s.u32(16 + std::size_t(mid) * 12) <= c) base = mid;
    // Dropping half whether or not base moved keeps the candidate within base to base + size - 1,
    // and size reaches 1: 5, 3, 2, 1.
    size -= half;
  }
  std::size_t g = 16 + std::size_t(base) * 12;
  std::uint32_t first = s.u32(g), last = s.u32(g + 4), start_glyph = s.u32(g + 8);
  // The search only compares first characters, so c may still lie before group 0 or in the gap
  // after the chosen group.
  if (c < first || c > last) return std::nullopt;
  // Glyphs run in step with characters: a group from 0x20 with start glyph 3 maps 0x41 to 3 + 0x21
  // = 36.
  std::uint64_t id = std::uint64_t(start_glyph) + (c - first);
  if (id > 0xFFFF) return std::nullopt;  // also covers a u32 overflow
  return std::uint16_t(id);
}

// Every character of a group shares one glyph, so nothing is added to the id. The scan is linear
// and the first matching group wins, whatever their order.
Glyph find13(Bytes s, std::uint32_t c) {
  std::uint32_t n = s.u32(12);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::size_t g = 16 + std::size_t(i) * 12;
    if (s.u32(g) <= c && c <= s.u32(g + 4)) {
      std::uint32_t id = s.u32(g + 8);
      if (id > 0xFFFF) return std::nullopt;
      return std::uint16_t(id);
    }
  }
  return std::nullopt;
}

bool valid14(Bytes s) { return s.size() >= 10 && s.has(10, std::size_t(s.u32(6)) * 11); }

}  // namespace

std::optional<std::uint16_t> lookup_glyph(const FontFace& face, std::uint32_t c) {
  if (!face.cmap) return std::nullopt;
  Bytes t = face.cmap->table;
  for (std::uint16_t i = 0; i < face.cmap->num_records; ++i) {
    std::size_t rec = 4 + std::size_t(i) * 8;
    std::uint16_t platform = t.u16(rec), encoding = t.u16(rec + 2);
    std::uint32_t offset = t.u32(rec + 4);
    if (platform > 4) return std::nullopt;
    // The offset counts from the start of the cmap table. Comparing it with the size first keeps
    // the subtraction from wrapping, and two bytes are needed for the format.
    if (offset > t.size() || t.size() - offset < 2) return std::nullopt;
    Bytes s = t.from(offset);
    std::uint16_t format = s.u16(0);
    bool ok;
    switch (format) {
      case 0: ok = valid0(s); break;
      case 2: ok = valid2(s); break;
      case 4: ok = valid4(s); break;
      case 6: ok = valid6(s); break;
      case 8: ok = true; break;
      case 10: ok = valid10(s); break;
      case 12:
      case 13: ok = valid12(s); break;
      case 14: ok = valid14(s); break;
      default: ok = false;
    }
    // Checked before the platform filter, so a malformed subtable stops the search even if its
    // record would have been skipped.
    if (!ok) return std::nullopt;
    // Platform 0 counts with any encoding, platform 3 with encoding 1, or with encoding 10 when
    // the format is 12 or 13.
    bool used = platform == 0 || (platform == 3 && (encoding == 1 || (encoding == 10 && (format == 12 || format == 13))));
    if (!used) continue;
    Glyph g;
    switch (format) {
      case 0: g = find0(s, c); break;
      case 2: g = find2(s, c); break;
      case 4: g = find4(s, c); break;
      case 6: g = find6(s, c); break;
      case 10: g = find10(s, c); break;
      case 12: g = find12(s, c); break;
      case 13: g = find13(s, c); break;
      default: break;  // 8 and 14 map nothing
    }
    // Tests for presence, not for a nonzero id: a glyph 0 returned by find6, for example, ends the
    // search.
    if (g) return g;
  }
  return std::nullopt;
}

}  // namespace fontdock::opentype
