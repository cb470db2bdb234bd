#pragma once
#include <cstdint>
#include <optional>

#include "font-parser/opentype/face.hpp"

namespace fontdock::opentype {

// Glyph of a Unicode scalar value through the face's cmap, or nothing.
std::optional<std::uint16_t> lookup_glyph(const FontFace& face, std::uint32_t character);

}  // namespace fontdock::opentype
