#pragma once
// Runs the glyph programs (charstrings) of "CFF " and "CFF2" tables into an OutlineSink.
#include <cstdint>
#include <span>

#include "font-parser/opentype/cff_table.hpp"
#include "font-parser/opentype/outline_sink.hpp"

namespace fontdock::opentype {

enum class CffError : std::uint8_t {
  GlyphNotFound,
  UnexpectedEnd,
  EmptyOutline,
  ReservedOperator,
  UnsupportedEscape,
  NoEndChar,
  TrailingData,
  CallDepthExceeded,
  ArgumentStackFull,
  WrongArgumentCount,
  BoxOutOfRange,
  NoCurrentPoint,
  BadSubroutineIndex,
  LocalSubroutinesUnavailable,
  BadAccentCode,
  BadVariationDataIndex,
  BadBlendCount,
  TooManyRegions,
  // More program steps than any real glyph needs: nested subroutine calls can
  // otherwise multiply into an effectively endless run.
  TooManySteps,
};

// The box of a successful run, or the error that ended it.
class CffResult {
 public:
  CffResult(GlyphBox box) : box_(box), ok_(true) {}
  CffResult(CffError error) : error_(error) {}
  explicit operator bool() const { return ok_; }
  const GlyphBox& box() const { return box_; }
  CffError error() const { return error_; }

 private:
  GlyphBox box_{};
  CffError error_ = CffError::GlyphNotFound;
  bool ok_ = false;
};

// Upper bound on numbers and operators run for one glyph, subroutines and accents included.
inline constexpr std::uint32_t kCffMaxSteps = 1u << 20;

CffResult outline_cff_glyph(const CffTable& cff, std::uint16_t glyph, OutlineSink& sink);
CffResult outline_cff2_glyph(const Cff2Table& cff2, std::span<const std::int16_t> coords,
                             std::uint16_t glyph, OutlineSink& sink);

}  // namespace fontdock::opentype
