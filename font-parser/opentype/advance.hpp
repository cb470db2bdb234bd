#pragma once
#include <cstdint>
#include <optional>

#include "font-parser/opentype/face.hpp"

namespace fontdock::opentype {

// Advance width at the face's coordinates (HVAR, else the gvar advance phantom
// point), or nothing when there is no stored advance or the result leaves 0..65535.
std::optional<std::uint16_t> horizontal_advance(const FontFace& face, std::uint16_t glyph);

}  // namespace fontdock::opentype
