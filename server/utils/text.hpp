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

#include <filesystem>
#include <string>
#include <system_error>

namespace fontdock::utils {

// Trims Unicode white space (the White_Space property) from both ends.
std::string_view trim_whitespace(std::string_view s);

// "Permission denied (os error 13)" for system errors; the message otherwise.
std::string io_error_text(const std::error_code& ec);

// Replaces the file's content as a whole: writes a temporary file in the same
// folder (mode 0666 reduced by the umask), flushes it to disk and renames it
// over the target, so a crash never leaves a torn file. The folder must exist.
std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace fontdock::utils
