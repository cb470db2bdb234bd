/*
 * Converts user-space axis values to the face's F2DOT14 coordinates. Values are first normalised
 * against the fvar axis by set_one, which also records the axes it changed.
 * set_variation_coordinates then runs avar over those axes, after all pairs are stored.
 * set_axis_value stops before the avar step.
 */
#include "font-parser/opentype/variation.hpp"

#include <algorithm>
#include <bitset>

namespace fontdock::opentype {

// For an axis of 100 to 900 with default 400, 650 gives 250 / 500 = 0.5, stored as 8192, and 100
// gives -16384. The final conversion truncates toward zero.
std::int16_t normalize_axis_value(const FvarAxis& axis, float v) {
  float def = axis.default_value;
  // Widening the range to include the default keeps the clamp bounds in order, and makes the
  // divisor nonzero in whichever branch is taken.
  float lower = std::min(axis.min_value, def);
  float upper = std::max(axis.max_value, def);
  v = std::clamp(v, lower, upper);
  float n;
  if (v == def)
    n = 0.0f;
  else if (v < def)
    n = (v - def) / (def - lower);
  else
    n = (v - def) / (upper - def);
  n = std::clamp(n, -1.0f, 1.0f) * 16384.0f;
  n = std::clamp(n, -32768.0f, 32767.0f);
  return std::int16_t(n);
}

namespace {

// The limit keeps axis indexes within the touched bitset.
bool usable_fvar(const FontFace& face) { return face.fvar && face.fvar->axis_count < kMaxCoordinates; }

// Does not stop at the first match, so axes sharing a tag all get the value. An unknown tag
// changes nothing and still returns true.
bool set_one(FontFace& face, Tag tag, float value, std::bitset<kMaxCoordinates>& touched) {
  if (!usable_fvar(face)) return false;
  for (std::uint16_t i = 0; i < face.fvar->axis_count; ++i) {
    auto axis = fvar_axis(face, i);
    if (!axis || axis->tag != tag) continue;
    face.coordinates[i] = normalize_axis_value(*axis, value);
    touched.set(i);
  }
  return true;
}

// One avar segment map applied to v; nothing when the result leaves 16 bits.
std::optional<std::int32_t> map_segment(Bytes pairs, std::uint16_t count, std::int32_t v) {
  auto from = [&](std::uint16_t k) -> std::int64_t { return pairs.i16(std::size_t(k) * 4); };
  auto to = [&](std::uint16_t k) -> std::int64_t { return pairs.i16(std::size_t(k) * 4 + 2); };
  std::int64_t r;
  if (count == 0) {
    r = v;
  } else if (count == 1 || v <= from(0)) {
    r = v - from(0) + to(0);
  } else {
    std::uint16_t k = 1;
    while (k < count - 1 && !(v <= from(k))) ++k;
    if (v >= from(k)) {
      r = v - from(k) + to(k);
    } else if (from(k - 1) == from(k)) {
      r = to(k - 1);
    } else {
      // Wider than the 32 bits of the rule: valid maps never overflow, bad ones must not be undefined.
      std::int64_t d = from(k) - from(k - 1);
      // Here from(k-1) < v < from(k), so d is positive, and d / 2 makes the division round.
      // Between pairs 0 to 0 and 8192 to 4096, v = 4096 gives (4096 * 4096 + 4096) / 8192 = 2048.
      r = to(k - 1) + ((to(k) - to(k - 1)) * (v - from(k - 1)) + d / 2) / d;
    }
  }
  if (r < INT16_MIN || r > INT16_MAX) return std::nullopt;
  return std::int32_t(r);
}

// A bad map ends the walk: axes already mapped keep their result and later ones stay merely
// normalised.
void apply_avar(FontFace& face, const std::bitset<kMaxCoordinates>& touched) {
  if (!face.avar || face.avar->axis_count != face.coordinate_count) return;
  Bytes maps = face.avar->segment_maps;
  std::size_t pos = 0;
  for (std::uint16_t i = 0; i < face.coordinate_count; ++i) {
    if (!maps.has(pos, 2)) return;
    std::uint16_t count = maps.u16(pos);
    std::size_t len = std::size_t(count) * 4;
    if (!maps.has(pos + 2, len)) return;
    Bytes pairs = maps.sub(pos + 2, len);
    pos += 2 + len;
    // Untouched axes are skipped only after pos has moved on, since maps vary in length and the
    // next one starts where this ends.
    if (!touched.test(i)) continue;
    auto mapped = map_segment(pairs, count, face.coordinates[i]);
    if (!mapped) return;
    face.coordinates[i] = std::int16_t(std::clamp(*mapped, -16384, 16384));
  }
}

}  // namespace

bool set_axis_value(FontFace& face, Tag tag, float user_value) {
  std::bitset<kMaxCoordinates> touched;
  return set_one(face, tag, user_value, touched);
}

bool set_variation_coordinates(FontFace& face, std::span<const std::pair<Tag, float>> values) {
  if (!usable_fvar(face)) return false;
  std::bitset<kMaxCoordinates> touched;
  // The result can be ignored because fvar was checked above. When a tag repeats, its last value
  // wins.
  for (const auto& [tag, value] : values) set_one(face, tag, value, touched);
  apply_avar(face, touched);
  return true;
}

}  // namespace fontdock::opentype
