#pragma once
// The item variation store (shared by HVAR and CFF2) and its region scalars.
#include <cstdint>
#include <optional>
#include <span>

#include "font-parser/opentype/bytes.hpp"

namespace fontdock::opentype {

struct ItemVariationStore {
  Bytes data;              // from the store's start to the end of the enclosing table
  std::uint16_t data_count = 0;  // item variation data count; offsets are u32 at data[8..]
  std::uint16_t axis_count = 0;  // of the region list
  std::uint16_t region_count = 0;
  Bytes regions;           // region_count * axis_count records of 6 bytes

  // Offset of item variation data `i` from the store's start (i < data_count).
  std::uint32_t data_offset(std::uint16_t i) const { return data.u32(8 + std::size_t(i) * 4); }
};

// Reads the store at `pos` of `table`; nothing when any header check fails.
std::optional<ItemVariationStore> read_item_variation_store(std::span<const std::uint8_t> table,
                                                            std::size_t pos);

// The region index list of item variation data `outer` (regionIndexCount u16 values),
// or nothing when `outer` is out of range or the header or list do not fit.
std::optional<Bytes> item_variation_data_regions(const ItemVariationStore& store, std::uint16_t outer);

// Scalar of one region at the normalised coordinates (F2DOT14); 1 with no coordinates.
// Nothing when the region list has no such region, or fewer axes than there are
// coordinates: such data is broken, and reading on would take another region's records.
std::optional<float> region_scalar(const ItemVariationStore& store, std::uint16_t region_index,
                                   std::span<const std::int16_t> coords);

// Summed delta of row `inner` of item variation data `outer`, or nothing when malformed.
std::optional<float> item_variation_delta(const ItemVariationStore& store, std::uint16_t outer,
                                          std::uint16_t inner, std::span<const std::int16_t> coords);

}  // namespace fontdock::opentype
