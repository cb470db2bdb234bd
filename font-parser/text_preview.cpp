/*
 * Lays a text out on a single line, glyph by glyph, and returns it as an SVG document with one
 * filled path. The render loop sets the builder's pen offset before a glyph is drawn, and the
 * outline calls then append path data in font units. Scale, vertical flip and shift are left to
 * one matrix on the path, because the extents it needs are known only after the last glyph.
 */
#include "font-parser/text_preview.hpp"

#include <algorithm>
#include <cstdint>

#include "font-parser/opentype/advance.hpp"
#include "font-parser/opentype/cmap.hpp"
#include "font-parser/opentype/outline.hpp"
#include "font-parser/opentype/svg_writer.hpp"
#include "font-parser/opentype/variation.hpp"

namespace fontdock::font_parser {

using opentype::append_svg_number;

namespace {

void number(std::string& out, float v) { append_svg_number(out, v); }

// Next scalar value of valid UTF-8 text.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length and the top bits. For E4 BD A0, n is 3 and v goes 0x4, 0x13D,
  // 0x4F60.
  int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t v = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (int k = 1; k < n && i + k < s.size(); ++k) v = v << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  // With a sequence cut short this can step past the end, which the caller's i < size test still
  // takes as finished.
  i += n;
  return v;
}

}  // namespace

void SvgPathBuilder::command(std::string_view op, std::initializer_list<float> values) {
  path += op;
  for (float v : values) {
    number(path, v);
    path.push_back(' ');
  }
}

void SvgPathBuilder::begin_contour(float x, float y) { command(" M ", {x + pen_offset, y}); }

void SvgPathBuilder::add_line(float x, float y) { command("L ", {x + pen_offset, y}); }

void SvgPathBuilder::add_quadratic(float x1, float y1, float x, float y) {
  // Control points carry the pen offset too, or the curve would bend back towards earlier glyphs.
  command("Q ", {x1 + pen_offset, y1, x + pen_offset, y});
}

void SvgPathBuilder::add_cubic(float x1, float y1, float x2, float y2, float x, float y) {
  command("C ", {x1 + pen_offset, y1, x2 + pen_offset, y2, x + pen_offset, y});
}

void SvgPathBuilder::close_contour() { path += "Z "; }

std::optional<std::string> render_text_svg(opentype::FontFace& face, std::string_view text,
                                           const Coordinates& coordinates) {
  // Empty coordinates leave the face at the position it already has.
  if (!coordinates.empty() && !opentype::set_variation_coordinates(face, coordinates)) return std::nullopt;

  const float s = 12.0f / static_cast<float>(face.units_per_em);
  float pen_x = 0, tx = 0, bottom = 0, top = 0;
  SvgPathBuilder builder;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_char(text, i);
    if (c == U' ') {
      // A space needs no glyph: it advances 3 output units, which is 250 font units at 1000 per em
      // (s = 0.012).
      pen_x += 3.0f / s;
      continue;
    }
    const auto glyph = opentype::lookup_glyph(face, c);
    if (!glyph) return std::string();
    builder.pen_offset = pen_x;
    const auto box = opentype::draw_glyph_outline(face, *glyph, builder);
    if (!box || builder.error) return std::string();
    // Cancels the gap left of the outline: x_min 50 at s = 0.012 gives tx = -0.6.
    if (tx == 0.0f) tx = static_cast<float>(static_cast<std::int16_t>(-box->x_min)) * s;
    const auto advance = opentype::horizontal_advance(face, *glyph);
    if (!advance) return std::string();
    // Both extents start at 0, so the baseline stays inside the box even when a glyph floats above
    // it.
    bottom = std::min(bottom, static_cast<float>(box->y_min));
    top = std::max(top, static_cast<float>(box->y_max));
    pen_x += static_cast<float>(*advance);
  }
  const float w = pen_x * s;
  const float h = (top - bottom) * s;

  std::string view_box = "0 0 ";
  number(view_box, w);
  view_box.push_back(' ');
  number(view_box, h);
  std::string transform = "matrix(";
  number(transform, s);
  transform += " 0 0 ";
  number(transform, -s);
  transform.push_back(' ');
  number(transform, tx);
  transform.push_back(' ');
  // SVG's y axis points down, so y maps to (top - y) * s. With top 800, bottom -200 and s = 0.012,
  // the top lands at 0 and the bottom at 12, the height.
  number(transform, top * s);
  transform.push_back(')');

  opentype::Element svg("svg");
  svg.set_attribute("xmlns", "http://www.w3.org/2000/svg");
  svg.set_attribute("xmlns", "http://www.w3.org/2000/svg");
  svg.set_attribute("xmlns:xlink", "http://www.w3.org/1999/xlink");
  svg.set_attribute("width", w);
  svg.set_attribute("height", h);
  svg.set_attribute("viewBox", std::move(view_box));
  auto path = std::make_unique<opentype::Path>();
  path->set_attribute("d", std::move(builder.path));
  path->set_attribute("fill", "#fff");
  path->set_attribute("transform", std::move(transform));
  svg.add_child(std::move(path));
  return opentype::to_svg_text(svg);
}

}  // namespace fontdock::font_parser
