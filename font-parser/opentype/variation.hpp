#pragma once
// Putting a face at user-space axis values: fvar normalisation and avar mapping.
#include <cstdint>
#include <span>
#include <utility>

#include "font-parser/opentype/face.hpp"

namespace fontdock::opentype {

// Normalises `user_value` for every fvar axis tagged `tag` and stores it in the
// face's coordinates (avar not applied). Fails without fvar or with 64 or more axes.
bool set_axis_value(FontFace& face, Tag tag, float user_value);

// Sets all pairs with set_axis_value, then maps each axis that received a value
// through avar once. Fails (coordinates untouched) without fvar or with 64 or more axes.
bool set_variation_coordinates(FontFace& face, std::span<const std::pair<Tag, float>> values);

// The F2DOT14 normalisation of a user value for an axis.
std::int16_t normalize_axis_value(const FvarAxis& axis, float user_value);

}  // namespace fontdock::opentype
