#pragma once
// One face of a TrueType/OpenType file or collection: a read-only view into the
// caller's bytes with the located and header-checked tables. Loading copies and
// allocates nothing; the caller keeps the bytes alive while the face is used.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "font-parser/opentype/bytes.hpp"
#include "font-parser/opentype/cff_table.hpp"
#include "font-parser/opentype/var_store.hpp"

namespace fontdock::opentype {

inline constexpr std::size_t kMaxCoordinates = 64;

struct HmtxTable {
  Bytes metrics;  // number_of_hmetrics records of advanceWidth u16, lsb i16
  std::uint16_t number_of_hmetrics = 0;
  std::uint16_t metrics_limit = 0;  // max(number_of_hmetrics, numGlyphs)
};

struct LocaTable {
  Bytes offsets;
  std::uint32_t count = 0;  // entries
  bool long_offsets = false;
};

struct GvarTable {
  std::uint16_t axis_count = 0;
  std::uint16_t shared_tuple_count = 0;
  Bytes shared_tuples;  // shared_tuple_count * axis_count F2DOT14
  Bytes offsets;        // glyph_count + 1 entries
  bool long_offsets = false;
  std::uint16_t glyph_count = 0;
  Bytes data;  // glyph variation data array, to the table end
};

struct HvarTable {
  Bytes table;
  ItemVariationStore store;
  std::uint32_t advance_map_offset = 0;  // 0: no mapping
};

struct CmapTable {
  Bytes table;
  std::uint16_t num_records = 0;  // 8-byte encoding records from byte 4
};

struct NameTable {
  std::uint16_t count = 0;
  Bytes records;  // count * 12 bytes
  Bytes storage;
};

struct Os2Table {
  std::uint16_t version = 0;
  Bytes data;
};

enum class FixedPitch : std::uint8_t { Absent, Proportional, Fixed };

struct FvarTable {
  Bytes axes;  // axis_count records of 20 bytes
  std::uint16_t axis_count = 0;
  std::uint16_t instance_count = 0;
  std::uint16_t instance_size = 0;
  bool has_postscript_name_id = false;
  Bytes instances;  // from the end of the axis records to the table end
};

struct AvarTable {
  std::uint16_t axis_count = 0;
  Bytes segment_maps;  // from byte 8 to the table end
};

struct FontFace {
  Bytes data;
  std::uint16_t units_per_em = 0;
  bool long_loca = false;  // head.indexToLocFormat == 1
  std::uint16_t num_glyphs = 0;

  std::optional<HmtxTable> hmtx;
  std::optional<LocaTable> loca;
  Bytes glyf;  // present only with loca; empty when absent
  bool has_glyf = false;
  std::optional<GvarTable> gvar;
  std::optional<HvarTable> hvar;
  std::optional<CmapTable> cmap;
  std::optional<NameTable> name;
  std::optional<Os2Table> os2;
  FixedPitch fixed_pitch = FixedPitch::Absent;
  std::optional<FvarTable> fvar;
  std::optional<AvarTable> avar;
  // Located "CFF " and "CFF2" table bytes (empty when not in the directory).
  Bytes cff_bytes;
  Bytes cff2_bytes;
  std::optional<CffTable> cff;
  std::optional<Cff2Table> cff2;

  std::array<std::int16_t, kMaxCoordinates> coordinates{};
  std::uint16_t coordinate_count = 0;

  std::span<const std::int16_t> coords() const { return {coordinates.data(), coordinate_count}; }
};

std::optional<FontFace> load_face(std::span<const std::uint8_t> bytes, std::uint32_t face_index);

struct NameRecord {
  std::uint16_t platform_id = 0;
  std::uint16_t encoding_id = 0;
  std::uint16_t language_id = 0;
  std::uint16_t name_id = 0;
  Bytes text;
};

// The name table's count field; 0 without a name table.
std::uint16_t name_record_count(const FontFace& face);
// Record i, or nothing when out of range, platformID > 4 or its text lies outside storage.
std::optional<NameRecord> name_record(const FontFace& face, std::uint16_t i);
// UTF-8 text of a Unicode or Windows Symbol/BMP record, or nothing.
std::optional<std::string> name_record_text(const NameRecord& record);

// Stored hmtx advance of a glyph, or nothing.
std::optional<std::uint16_t> base_advance(const FontFace& face, std::uint16_t glyph);

struct FvarAxis {
  Tag tag = 0;
  float min_value = 0, default_value = 0, max_value = 0;  // 16.16 values as floats
  std::uint16_t flags = 0;
  std::uint16_t name_id = 0;
};
// Axis record i of fvar (i < axis_count), or nothing.
std::optional<FvarAxis> fvar_axis(const FontFace& face, std::uint16_t i);

}  // namespace fontdock::opentype
