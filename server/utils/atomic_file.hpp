#pragma once
// Temporary files, the start-up sweep of those a killed run left, whole-file
// rewrites through a temporary and a rename, and whole-file reads.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fontdock::utils {

// Every temporary file the service writes is named ".fontdock-", 16 random
// lowercase hex digits, ".tmp", so that the start-up cleanup and the folder
// watcher can tell them from anything else.
std::string temp_file_name();

// The temporaries our writes put in one folder, by name form: the form above,
// and those that earlier versions used there.
struct TempFolder {
  std::filesystem::path path;
  bool current = false;   // ".fontdock-<hex>.tmp"
  bool previews = false;  // ".svg-<pid>-<n>.tmp"
  bool uploads = false;   // ".upload-<uuid>"
  // Files rewritten here through ".<name>.tmp.<pid>.<n>".
  std::vector<std::string> rewritten;

  bool holds(std::string_view file_name) const;
};

// Whether a file name is one of our temporaries in any folder: the form above,
// or one that earlier versions left (".config.json.tmp.<pid>.<n>" and the like
// for our own files, ".svg-<pid>-<n>.tmp", ".upload-<uuid>").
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
// files named in a form that the folder holds, that no open temporary holds.
// Blocking.
void remove_temp_files(const std::vector<TempFolder>& folders);

// The path with its symbolic links followed to the file they end at, which
// need not exist; folders on the way stay as they are.
std::filesystem::path resolve_links(const std::filesystem::path& path, std::error_code& ec);

// Replaces the file's content as a whole: writes a temporary file beside it,
// flushes it to disk (unless `durable` is false: a cache that a crash may
// lose) and renames it over the target, so a crash never leaves a torn file.
// A symbolic link is written through to its target, and a replaced file keeps
// its mode; a new one gets 0666 reduced by the umask. The folder must exist.
std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view bytes, bool durable = true);

// Appends the file's whole content to `out`; on an error, what was read before
// it. Blocking.
std::error_code read_whole_file(const std::string& path, std::string& out);
// The same for an open file, from where it stands to its end.
std::error_code read_to_end(int fd, std::string& out);

}  // namespace fontdock::utils
