/*
 * Renders text as a double-quoted string for debug output, escaping quotes, backslashes, control
 * characters and bytes that are not valid UTF-8.
 */
#include "server/utils/debug_form.hpp"

#include "server/utils/text.hpp"

namespace fontdock::utils {


void append_debug_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_sequence(s, i, cp);
    // No valid sequence starts here, so one byte is shown, as in \xFF, and decoding resumes at the
    // next.
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0))
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string debug_string(std::string_view text) {
  std::string s;
  append_debug_string(s, text);
  return s;
}

}  // namespace fontdock::utils
