#pragma once
// Small UTF-8 helpers shared by the log's debug form and the settings readers.
#include <cstddef>
#include <string_view>

namespace fontdock::utils {

// Length of the well-formed UTF-8 sequence starting at s[i] (its code point in
// cp), or 0 when the bytes there are not valid UTF-8.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp);

bool is_valid_utf8(std::string_view s);

}  // namespace fontdock::utils
