#include "font-parser/opentype/advance.hpp"

#include "font-parser/opentype/outline.hpp"

namespace fontdock::opentype {
namespace {

struct DeltaSetIndex {
  std::uint16_t outer, inner;
};

// The advance width mapping of HVAR for a glyph.
std::optional<DeltaSetIndex> map_advance(const HvarTable& h, std::uint16_t glyph) {
  Bytes t = h.table;
  std::size_t at = h.advance_map_offset;
  if (!t.has(at, 2)) return std::nullopt;
  std::uint8_t format = t.u8(at);
  std::uint8_t entry_format = t.u8(at + 1);
  std::uint32_t map_count;
  std::size_t entries;
  if (format == 0) {
    if (!t.has(at, 4)) return std::nullopt;
    map_count = t.u16(at + 2);
    entries = at + 4;
  } else {
    if (!t.has(at, 6)) return std::nullopt;
    map_count = t.u32(at + 2);
    entries = at + 6;
  }
  if (map_count == 0) return std::nullopt;
  std::uint32_t index = std::min<std::uint32_t>(glyph, map_count - 1);
  unsigned size = ((entry_format >> 4) & 3) + 1;
  std::size_t pos = entries + std::size_t(index) * size;
  if (!t.has(pos, size)) return std::nullopt;
  std::uint32_t entry = t.uint_n(pos, size);
  unsigned inner_bits = (entry_format & 0x0F) + 1;
  std::uint32_t outer = entry >> inner_bits;
  if (outer > 0xFFFF) return std::nullopt;
  return DeltaSetIndex{std::uint16_t(outer), std::uint16_t(entry & ((1u << inner_bits) - 1))};
}

}  // namespace

std::optional<std::uint16_t> horizontal_advance(const FontFace& face, std::uint16_t glyph) {
  auto base = base_advance(face, glyph);
  if (!base) return std::nullopt;
  float advance = float(*base);
  if (face.fvar) {
    if (face.hvar) {
      std::optional<DeltaSetIndex> index;
      if (face.hvar->advance_map_offset != 0)
        index = map_advance(*face.hvar, glyph);
      else
        index = DeltaSetIndex{0, glyph};
      if (index) {
        if (auto delta = item_variation_delta(face.hvar->store, index->outer, index->inner, face.coords()))
          advance = advance + *delta + 0.5f;
      }
    } else if (auto phantom = phantom_point_deltas(face, glyph)) {
      advance = advance + (*phantom)[1].dx + 0.5f;
    }
  }
  if (!(advance >= -2147483648.0f && advance < 2147483648.0f)) return std::nullopt;
  std::int32_t v = std::int32_t(advance);
  if (v < 0 || v > 0xFFFF) return std::nullopt;
  return std::uint16_t(v);
}

}  // namespace fontdock::opentype
