#pragma once
// Glyph outlines: TrueType glyf (static, or moved by gvar at the face's
// coordinates), and the CFF/CFF2 programs behind the same entry point.
#include <array>
#include <cstdint>
#include <optional>

#include "font-parser/opentype/face.hpp"
#include "font-parser/opentype/outline_sink.hpp"

namespace fontdock::opentype {

// Draws the glyph into `sink` and gives its control box; nothing when the glyph
// cannot be drawn (commands already sent stay with the sink).
std::optional<GlyphBox> draw_glyph_outline(const FontFace& face, std::uint16_t glyph, OutlineSink& sink);

struct PointDelta {
  float dx = 0, dy = 0;
};
// gvar deltas of the four phantom points (left, advance, top, bottom) at the
// face's coordinates; nothing without glyf and gvar or on malformed data.
std::optional<std::array<PointDelta, 4>> phantom_point_deltas(const FontFace& face, std::uint16_t glyph);

}  // namespace fontdock::opentype
