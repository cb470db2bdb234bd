#pragma once
// Shared helpers of the table reader tests: reading real font files and
// building small fonts byte by byte.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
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

namespace fontdock::opentype::testing {

struct Pt {
  int x, y;
  bool on = true;
};
// A simple glyph with word coordinates and no repeated flags.
inline std::vector<std::uint8_t> simple_glyph(const std::vector<std::vector<Pt>>& contours) {
  Be g;
  g.u16(contours.size()).zeros(8);
  int end = -1;
  for (const auto& c : contours) g.u16(end += int(c.size()));
  g.u16(0);  // no instructions
  for (const auto& c : contours)
    for (const auto& p : c) g.u8(p.on ? 1 : 0);
  int prev = 0;
  for (const auto& c : contours)
    for (const auto& p : c) g.u16(std::uint16_t(p.x - prev)), prev = p.x;
  prev = 0;
  for (const auto& c : contours)
    for (const auto& p : c) g.u16(std::uint16_t(p.y - prev)), prev = p.y;
  return g.b;
}

struct Comp {
  unsigned flags;  // MORE_COMPONENTS is added for all but the last
  unsigned glyph;
  int arg1, arg2;
  std::vector<int> f2dot14;  // scale entries as raw values
};
inline std::vector<std::uint8_t> composite_glyph(const std::vector<Comp>& comps) {
  Be g;
  g.u16(0xFFFF).zeros(8);
  for (std::size_t i = 0; i < comps.size(); ++i) {
    const Comp& c = comps[i];
    unsigned flags = c.flags | (i + 1 < comps.size() ? 0x20 : 0);
    g.u16(flags).u16(c.glyph);
    if (flags & 1)
      g.u16(std::uint16_t(c.arg1)).u16(std::uint16_t(c.arg2));
    else
      g.u8(std::uint8_t(c.arg1)).u8(std::uint8_t(c.arg2));
    for (int v : c.f2dot14) g.u16(std::uint16_t(v));
  }
  return g.b;
}

// head/hhea/maxp/hmtx/loca/glyf for the given glyph data (long loca), plus `extra`.
inline std::vector<std::uint8_t> glyf_font(const std::vector<std::vector<std::uint8_t>>& glyphs,
                                           std::vector<Table> extra = {}, unsigned advance = 500) {
  auto tables = base_tables(glyphs.size(), 1000, 1);
  Be loca, glyf, hmtx;
  for (const auto& g : glyphs) {
    loca.u32(glyf.b.size());
    glyf.bytes(g);
    if (glyf.b.size() % 2) glyf.u8(0);
  }
  loca.u32(glyf.b.size());
  for (std::size_t i = 0; i < glyphs.size(); ++i) hmtx.u16(advance).u16(0);
  tables.push_back({"hmtx", hmtx.b});
  tables.push_back({"loca", loca.b});
  tables.push_back({"glyf", glyf.b});
  for (auto& t : extra) tables.push_back(std::move(t));
  return make_font(tables);
}

// fvar with the given axes (tag, min, default, max as whole numbers) and no instances.
inline std::vector<std::uint8_t> fvar_table(const std::vector<std::tuple<const char*, int, int, int>>& axes) {
  Be f;
  f.u32(0x00010000).u16(16).u16(2).u16(axes.size()).u16(20).u16(0).u16(axes.size() * 4 + 4);
  for (auto& [tag, mn, df, mx] : axes) f.tag(tag).u32(std::uint32_t(mn) << 16).u32(std::uint32_t(df) << 16).u32(std::uint32_t(mx) << 16).u16(0).u16(256);
  return f.b;
}

// gvar with `axes` axes and no variation data for any of `glyphs` glyphs.
inline std::vector<std::uint8_t> empty_gvar(unsigned axes, unsigned glyphs) {
  Be g;
  g.u32(0x00010000).u16(axes).u16(0).u32(20 + (glyphs + 1) * 2).u16(glyphs).u16(0).u32(20 + (glyphs + 1) * 2);
  for (unsigned i = 0; i <= glyphs; ++i) g.u16(0);
  return g.b;
}

// gvar (long offsets) with `axes` axes, shared tuples given as F2DOT14 values
// (`axes` per tuple) and each glyph's variation data, empty for none.
inline std::vector<std::uint8_t> gvar_table(unsigned axes, const std::vector<int>& shared,
                                            const std::vector<std::vector<std::uint8_t>>& glyphs) {
  Be g;
  std::uint32_t shared_at = 20 + (glyphs.size() + 1) * 4;
  std::uint32_t data_at = shared_at + shared.size() * 2;
  g.u32(0x00010000).u16(axes).u16(shared.size() / axes).u32(shared_at).u16(glyphs.size()).u16(1).u32(data_at);
  std::uint32_t off = 0;
  g.u32(off);
  for (const auto& d : glyphs) g.u32(off += d.size());
  for (int v : shared) g.u16(std::uint16_t(v));
  for (const auto& d : glyphs) g.bytes(d);
  return g.b;
}

}  // namespace fontdock::opentype::testing
