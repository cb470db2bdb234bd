/*
 * Reads an item variation store and turns its rows into interpolated deltas.
 * read_item_variation_store checks the header and region list and returns views into the table, so
 * the table's bytes must outlive the store. item_variation_delta then finds a row and sums its
 * deltas, weighting them by region_scalar at the given coordinates. Offsets to the item variation
 * data are not checked on reading; the lookups check them when used.
 */
#include "font-parser/opentype/var_store.hpp"

namespace fontdock::opentype {

std::optional<ItemVariationStore> read_item_variation_store(std::span<const std::uint8_t> table,
                                                            std::size_t pos) {
  Bytes t(table);
  if (pos > t.size()) return std::nullopt;
  ItemVariationStore s;
  s.data = t.from(pos);
  if (!s.data.has(0, 8) || s.data.u16(0) != 1) return std::nullopt;
  std::uint32_t region_list = s.data.u32(2);
  s.data_count = s.data.u16(6);
  if (!s.data.has(8, std::size_t(s.data_count) * 4)) return std::nullopt;
  if (!s.data.has(region_list, 4)) return std::nullopt;
  s.axis_count = s.data.u16(region_list);
  s.region_count = s.data.u16(region_list + 2);
  // The product of two 16-bit counts fits in 32 bits, so it cannot wrap before the limit below is
  // tested.
  std::uint32_t records = std::uint32_t(s.axis_count) * s.region_count;
  if (records > 0xFFFF) return std::nullopt;
  if (!s.data.has(std::size_t(region_list) + 4, std::size_t(records) * 6)) return std::nullopt;
  s.regions = s.data.sub(std::size_t(region_list) + 4, std::size_t(records) * 6);
  return s;
}

std::optional<Bytes> item_variation_data_regions(const ItemVariationStore& store, std::uint16_t outer) {
  if (outer >= store.data_count) return std::nullopt;
  std::size_t at = store.data_offset(outer);
  if (!store.data.has(at, 6)) return std::nullopt;
  std::uint16_t count = store.data.u16(at + 4);
  if (!store.data.has(at + 6, std::size_t(count) * 2)) return std::nullopt;
  return store.data.sub(at + 6, std::size_t(count) * 2);
}

// Multiplies one factor per axis. With start 0, peak 8192 and end 16384, a coordinate of 4096
// gives 0.5 on the rising side and 12288 gives 0.5 on the falling side. Axes beyond the given
// coordinates leave the scalar as it is.
std::optional<float> region_scalar(const ItemVariationStore& store, std::uint16_t region_index,
                                   std::span<const std::int16_t> coords) {
  if (region_index >= store.region_count || coords.size() > store.axis_count) return std::nullopt;
  float scalar = 1.0f;
  for (std::size_t i = 0; i < coords.size(); ++i) {
    std::size_t off = (std::size_t(region_index) * store.axis_count + i) * 6;
    if (!store.regions.has(off, 6)) return std::nullopt;
    std::int16_t start = store.regions.i16(off);
    std::int16_t peak = store.regions.i16(off + 2);
    std::int16_t end = store.regions.i16(off + 4);
    std::int16_t v = coords[i];
    // Records whose three values are out of order, or whose range straddles zero, are ignored for
    // this axis instead of failing the region.
    if (start > peak || peak > end) continue;
    if (start < 0 && end > 0) continue;
    // Must come before the edge test: with peak and end both 16384, a coordinate of 16384 has to
    // count fully, not as outside.
    if (peak == 0 || v == peak) continue;
    // Past this test the coordinate lies strictly between start and end, so the divisor used below
    // cannot be zero.
    if (v <= start || v >= end) return 0.0f;
    float factor;
    if (v < peak)
      factor = float(v - start) / float(peak - start);
    else
      factor = float(end - v) / float(end - peak);
    if (factor == 0.0f) return 0.0f;
    scalar *= factor;
  }
  return scalar;
}

std::optional<float> item_variation_delta(const ItemVariationStore& store, std::uint16_t outer,
                                          std::uint16_t inner, std::span<const std::int16_t> coords) {
  if (outer >= store.data_count) return std::nullopt;
  const Bytes& d = store.data;
  std::size_t at = store.data_offset(outer);
  if (!d.has(at, 6)) return std::nullopt;
  std::uint16_t item_count = d.u16(at);
  std::uint16_t word_delta_count = d.u16(at + 2);
  std::uint16_t region_index_count = d.u16(at + 4);
  std::size_t indexes = at + 6;
  if (!d.has(indexes, std::size_t(region_index_count) * 2)) return std::nullopt;
  if (inner >= item_count) return std::nullopt;
  // The high bit doubles both delta sizes, from 2 and 1 bytes to 4 and 2; the other 15 bits count
  // the wide deltas at the front of the row.
  bool long_words = (word_delta_count & 0x8000) != 0;
  std::uint16_t word_count = word_delta_count & 0x7FFF;
  // Wider than 16 bits: a long row must not wrap onto another row.
  std::size_t row_len = std::size_t(region_index_count) + word_count;
  if (long_words) row_len *= 2;
  std::size_t row = indexes + std::size_t(region_index_count) * 2 + std::size_t(inner) * row_len;
  std::size_t word_size = long_words ? 4 : 2;
  std::size_t small_size = long_words ? 2 : 1;
  if (word_count > region_index_count) return std::nullopt;
  float sum = 0.0f;
  std::size_t pos = row;
  for (std::uint16_t i = 0; i < region_index_count; ++i) {
    bool wide = i < word_count;
    std::size_t size = wide ? word_size : small_size;
    if (!d.has(pos, size)) return std::nullopt;
    std::int32_t delta;
    if (size == 4)
      delta = d.i32(pos);
    else if (size == 2)
      delta = d.i16(pos);
    else
      delta = d.i8(pos);
    pos += size;
    // Delta i belongs to the region named by entry i of the index list, not to region i itself.
    auto scalar = region_scalar(store, d.u16(indexes + std::size_t(i) * 2), coords);
    if (!scalar) return std::nullopt;
    sum += float(delta) * *scalar;
  }
  return sum;
}

}  // namespace fontdock::opentype
