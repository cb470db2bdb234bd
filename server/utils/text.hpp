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
#include <vector>

namespace fontdock::utils {

// Trims Unicode white space (the White_Space property) from both ends.
std::string_view trim_whitespace(std::string_view s);

// "Permission denied (os error 13)" for system errors; the message otherwise.
std::string io_error_text(const std::error_code& ec);

// Every temporary file the service writes is named ".fontdock-", 16 random
// lowercase hex digits, ".tmp", so that the start-up cleanup and the folder
// watcher can tell them from anything else.
std::string temp_file_name();

// Whether a file name is one of our temporaries: the form above, or one that
// earlier versions left (".config.json.tmp.<pid>.<n>" and the like for our own
// files, ".svg-<pid>-<n>.tmp", ".upload-<uuid>").
bool is_temp_file_name(std::string_view file_name);

// 36 lowercase characters 8-4-4-4-12 with version 4 and variant bits 10, the
// form in which uploads are named.
bool is_uuid_v4(std::string_view text);

// A new temporary file in `folder` ("" is the working directory), created
// exclusively under a fresh name with mode 0666 reduced by the umask. It stays
// locked while open, so another run's cleanup leaves it alone. Blocking.
struct TempFile {
  int fd = -1;
  std::string path;
};
std::error_code create_temp_file(const std::filesystem::path& folder, TempFile& out);

// Removes the temporaries that earlier runs left in these folders: regular
// files named as ours that no open temporary holds. Blocking.
void remove_temp_files(const std::vector<std::filesystem::path>& folders);

// The path with its symbolic links followed to the file they end at, which
// need not exist; folders on the way stay as they are.
std::filesystem::path resolve_links(const std::filesystem::path& path, std::error_code& ec);

// Replaces the file's content as a whole: writes a temporary file beside it,
// flushes it to disk and renames it over the target, so a crash never leaves a
// torn file. A symbolic link is written through to its target, and a replaced
// file keeps its mode; a new one gets 0666 reduced by the umask. The folder
// must exist.
std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace fontdock::utils
