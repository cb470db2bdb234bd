#pragma once
// Shared helpers of the table reader tests: reading real font files and
// building small fonts byte by byte.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fontdock::opentype::testing {

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Appends big-endian values to a byte buffer.
struct Be {
  std::vector<std::uint8_t> b;
  Be& u8(unsigned v) { b.push_back(std::uint8_t(v)); return *this; }
  Be& u16(unsigned v) { u8(v >> 8); return u8(v); }
  Be& u32(std::uint32_t v) { u16(v >> 16); return u16(v & 0xFFFF); }
  Be& tag(const char* t) { for (int i = 0; i < 4; ++i) u8(std::uint8_t(t[i])); return *this; }
  Be& bytes(const std::vector<std::uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); return *this; }
  Be& zeros(std::size_t n) { b.insert(b.end(), n, 0); return *this; }
};

struct Table {
  std::string tag;
  std::vector<std::uint8_t> data;
};

// A single font (sfnt version 0x00010000) with the given tables, in the given order.
inline std::vector<std::uint8_t> make_font(const std::vector<Table>& tables) {
  Be out;
  out.u32(0x00010000).u16(tables.size()).u16(0).u16(0).u16(0);
  std::uint32_t off = 12 + 16 * tables.size();
  for (const auto& t : tables) {
    out.tag(t.tag.c_str()).u32(0).u32(off).u32(t.data.size());
    off += (t.data.size() + 3) & ~3u;
  }
  for (const auto& t : tables) {
    out.bytes(t.data);
    out.zeros(((t.data.size() + 3) & ~3u) - t.data.size());
  }
  return out.b;
}

inline std::vector<std::uint8_t> head_table(unsigned units_per_em = 1000, unsigned loca_format = 0) {
  Be h;
  h.zeros(18).u16(units_per_em).zeros(50 - 20).u16(loca_format).u16(0);
  return h.b;
}
inline std::vector<std::uint8_t> hhea_table(unsigned n_hmetrics) {
  Be h;
  h.zeros(34).u16(n_hmetrics);
  return h.b;
}
inline std::vector<std::uint8_t> maxp_table(unsigned num_glyphs) {
  Be m;
  m.u32(0x00005000).u16(num_glyphs);
  return m.b;
}
// The three required tables for a font of `num_glyphs` glyphs.
inline std::vector<Table> base_tables(unsigned num_glyphs = 1, unsigned units_per_em = 1000,
                                      unsigned loca_format = 0) {
  return {{"head", head_table(units_per_em, loca_format)},
          {"hhea", hhea_table(num_glyphs)},
          {"maxp", maxp_table(num_glyphs)}};
}

}  // namespace fontdock::opentype::testing
