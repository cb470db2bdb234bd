#pragma once
// The "CFF " and "CFF2" tables: INDEX and DICT structures, charsets, encodings,
// FDSelect, Private DICTs and subroutines. Everything borrows the table bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "font-parser/opentype/bytes.hpp"
#include "font-parser/opentype/var_store.hpp"

namespace fontdock::opentype {

// An INDEX: count, offset size and the offsets and data it covers.
class CffIndex {
 public:
  // Reads an INDEX at `pos` (16- or 32-bit count) and moves `pos` past it.
  static std::optional<CffIndex> read(Bytes data, std::size_t& pos, bool count32);
  // Moves `pos` past an INDEX with a 16-bit count without keeping it.
  static bool skip(Bytes data, std::size_t& pos);

  std::uint32_t count() const { return count_; }
  // The bytes of element i, or nothing.
  std::optional<Bytes> element(std::uint32_t i) const;

 private:
  std::uint32_t count_ = 0;
  std::uint8_t off_size_ = 0;
  Bytes offsets_;
  Bytes data_;
};

// Walks the operators of one DICT; operands are read on demand into a caller buffer.
class DictReader {
 public:
  explicit DictReader(Bytes dict) : dict_(dict) {}
  // The next operator (two-byte operators as 1200 + second byte), or nothing at the end.
  std::optional<std::uint16_t> next_operator();
  // The numbers before the operator just found, up to buf.size(); nothing when one is malformed.
  std::optional<std::size_t> read_operands(std::span<double> buf) const;

 private:
  Bytes dict_;
  std::size_t pos_ = 0;
  std::size_t operands_start_ = 0;
  std::size_t operands_end_ = 0;
};

inline constexpr std::size_t kCffDictOperands = 48;
inline constexpr std::size_t kCff2DictOperands = 513;

struct CffCharset {
  enum class Kind : std::uint8_t { IsoAdobe, Expert, ExpertSubset, Format0, Format1, Format2 };
  Kind kind = Kind::IsoAdobe;
  Bytes data;  // SIDs (format 0) or ranges (formats 1 and 2), after the format byte
};

struct CffEncoding {
  enum class Kind : std::uint8_t { Standard, Expert, Format0, Format1 };
  Kind kind = Kind::Standard;
  Bytes codes;        // code bytes or two-byte ranges
  Bytes supplements;  // three-byte supplements, possibly empty
};

struct FdSelect {
  std::uint8_t format = 0;  // 0 or 3
  Bytes data;               // after the format byte
};

struct CffTable {
  enum class Kind : std::uint8_t { SidKeyed, CidKeyed };

  Bytes table;
  CffIndex strings;
  CffIndex global_subrs;
  CffCharset charset;
  std::uint16_t num_glyphs = 0;
  float font_matrix[6] = {0.001f, 0, 0, 0.001f, 0, 0};
  CffIndex char_strings;
  Kind kind = Kind::SidKeyed;
  // SidKeyed
  CffEncoding encoding;
  CffIndex local_subrs;
  float default_width = 0;
  float nominal_width = 0;
  // CidKeyed
  CffIndex fd_array;
  FdSelect fd_select;
};

struct Cff2Table {
  Bytes table;
  CffIndex global_subrs;
  CffIndex char_strings;
  std::optional<ItemVariationStore> var_store;
  CffIndex local_subrs;
};

std::optional<CffTable> parse_cff_table(std::span<const std::uint8_t> table);
std::optional<Cff2Table> parse_cff2_table(std::span<const std::uint8_t> table);

std::optional<std::uint8_t> glyph_fd_index(const FdSelect& fd_select, std::uint16_t glyph);
std::optional<CffIndex> cid_local_subroutines(const CffTable& cff, std::uint16_t glyph);
std::optional<std::uint16_t> sid_to_glyph(const CffCharset& charset, std::uint16_t sid);

}  // namespace fontdock::opentype
