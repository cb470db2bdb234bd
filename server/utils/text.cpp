/*
 * Decodes UTF-8 one sequence at a time and rests both the validity check and the trimming on that
 * decoder, so they agree on what is well formed. Trimming walks forward from the front, then
 * probes backward from the end. The remaining helpers word I/O errors and grow a string through a
 * swap.
 */
#include "server/utils/text.hpp"

#include <cstring>

namespace fontdock::utils {

// Needs i < s.size(). On 0, cp may hold a half-built value, so look at the length first.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms and surrogates are refused here: E0 80 AF decodes to 0x2F, which is below
  // 0x800, so it does not pass as a slash.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space character ending at s[end-1], or 0.
std::size_t trailing_space(std::string_view s, std::size_t end) {
  // Three bytes are enough, as no white space lies above U+3000. For E3 80 80 the probes at n = 1
  // and 2 start on continuation bytes and give 0; n = 3 matches.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    char32_t cp;
    std::size_t start = end - n;
    if (utf8_sequence(s, start, cp) == n) return is_unicode_space(cp) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_whitespace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    char32_t cp;
    std::size_t n = utf8_sequence(s, b, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t n = trailing_space(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return std::string(std::strerror(ec.value())) + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

void reserve_exactly(std::string& bytes, std::size_t capacity) {
  if (capacity <= bytes.capacity()) return;
  std::string bigger;
  bigger.reserve(capacity);  // from an empty string: exactly that
  bigger.append(bytes);
  // The old buffer is freed with `bigger`, so pointers and views into `bytes` do not outlive this
  // call.
  bytes.swap(bigger);
}

}  // namespace fontdock::utils
