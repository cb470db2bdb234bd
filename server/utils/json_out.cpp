/*
 * Writes numbers as JSON text straight onto the end of the caller's string.
 */
#include "server/utils/json_out.hpp"

#include <charconv>
#include <cmath>

#include "font-parser/opentype/svg_writer.hpp"

namespace fontdock::utils {

void append_json_f32(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const std::size_t start = out.size();
  opentype::append_svg_number(out, value);
  // The search begins at start, so a point in earlier output does not count: 3 becomes 3.0.
  if (out.find('.', start) == std::string::npos) out += ".0";
}

void append_json_u64(std::string& out, std::uint64_t value) {
  // Room for the longest value, 20 digits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_json_i64(std::string& out, std::int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

}  // namespace fontdock::utils
