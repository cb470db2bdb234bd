#pragma once
// SVG previews of short texts (family and style names) drawn in a face.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "font-parser/opentype/face.hpp"
#include "font-parser/opentype/outline_sink.hpp"

namespace fontdock::font_parser {

// (axis tag, user value) pairs in fvar axis order.
using Coordinates = std::vector<std::pair<opentype::Tag, float>>;

// Writes outline commands as SVG path data, x moved by the pen offset.
class SvgPathBuilder final : public opentype::OutlineSink {
 public:
  void begin_contour(float x, float y) override;
  void add_line(float x, float y) override;
  void add_quadratic(float x1, float y1, float x, float y) override;
  void add_cubic(float x1, float y1, float x2, float y2, float x, float y) override;
  void close_contour() override;

  std::string path;
  float pen_offset = 0;
  bool error = false;

 private:
  void command(std::string_view op, std::initializer_list<float> values);
};

inline constexpr std::string_view kVariationError = "failed to create variation coordinates";

// The preview document; "" when a character cannot be drawn; nothing (the
// error kVariationError) when the coordinates cannot be applied. Non-empty
// coordinates move the face to them and leave it there.
std::optional<std::string> render_text_svg(opentype::FontFace& face, std::string_view text,
                                           const Coordinates& coordinates);

}  // namespace fontdock::font_parser
