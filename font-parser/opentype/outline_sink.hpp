#pragma once
#include <cstdint>

namespace fontdock::opentype {

// Receives glyph path commands in font units (y up).
class OutlineSink {
 public:
  virtual ~OutlineSink() = default;
  virtual void begin_contour(float x, float y) = 0;
  virtual void add_line(float x, float y) = 0;
  virtual void add_quadratic(float x1, float y1, float x, float y) = 0;
  virtual void add_cubic(float x1, float y1, float x2, float y2, float x, float y) = 0;
  virtual void close_contour() = 0;
};

// A glyph's control box in font units.
struct GlyphBox {
  std::int16_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;
  friend bool operator==(const GlyphBox&, const GlyphBox&) = default;
};

}  // namespace fontdock::opentype
