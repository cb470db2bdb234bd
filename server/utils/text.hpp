#pragma once
// Small text helpers: UTF-8 checks and trimming, the text of an I/O error, and
// a byte buffer grown to a given capacity.
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace fontdock::utils {

// Length of the well-formed UTF-8 sequence starting at s[i] (its code point in
// cp), or 0 when the bytes there are not valid UTF-8.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp);

bool is_valid_utf8(std::string_view s);

// Trims Unicode white space (the White_Space property) from both ends.
std::string_view trim_whitespace(std::string_view s);

// "Permission denied (os error 13)" for system errors; the message otherwise.
std::string io_error_text(const std::error_code& ec);

// Makes room for `capacity` bytes in `bytes`, keeping its content, with
// capacity() no larger: reserve() would double a string already allocated.
// Meant for buffers that stay while a client stalls.
void reserve_exactly(std::string& bytes, std::size_t capacity);

}  // namespace fontdock::utils
