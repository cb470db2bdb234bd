#pragma once
// The files that hold what the user keeps: config.json, .whitelist.conf, the
// upload records and the catalogue. One rule for all of them: a file that is
// there but cannot be read whole is never written over while it could not be
// read. It is named in one ERROR line with the reason and stays where it is,
// or, for a file that fontdock keeps up on its own, is moved beside for
// whoever wants its content back. Reading never waits: only a regular file is
// ever opened.
#include <optional>
#include <string>
#include <string_view>

namespace fontdock::utils {

// What lies at the path of one of these files, looked at without opening it.
struct UserFileLook {
  // Nothing at all, not even a link: nothing was ever stored there.
  bool absent = false;
  // Why it cannot be read as a file (a folder, a FIFO, a socket, a device, a
  // link that leads nowhere, no permission); empty for a regular file, also
  // one reached through links.
  std::string problem;
};
UserFileLook look_at_user_file(const std::string& path);

// The whole file. Only what looks like a regular file is opened, without
// waiting, and it is checked again once open, so that a FIFO or a device put
// in its place meanwhile is never read. Blocking.
struct UserFileRead : UserFileLook {
  std::string bytes;
};
UserFileRead read_user_file(const std::string& path);

// What becomes of a file that is there but does not read whole.
enum class Unread {
  // The user's own text (config.json, .whitelist.conf): it stays as it is.
  stays,
  // A file that fontdock keeps up on its own (the upload records, the
  // catalogue): a regular file is moved to "<file>.damaged-<UTC time>" ("-2",
  // "-3", ... when taken), and a new one may take its place. Anything else,
  // and a file that cannot be moved, stays.
  beside,
};
inline constexpr std::string_view kDamagedMark = ".damaged-";

// What the service goes on with, for the ERROR line: after the file was moved
// beside, and while it stays.
struct GoesOn {
  std::string moved;
  std::string stays;
};

// Applies the rule to a file that is there but does not read whole, for the
// reason `why`: one ERROR line "[<who>] Failed to read <path>: <why>; <kept it
// as <copy> | left as it is and not written over>; <goes on>". A file that
// stays is held: write_user_file does not go over it until release(). Gives
// the copy's path when moved beside, else empty. Blocking.
std::string keep_unread(std::string_view target, std::string_view who, const std::string& path,
                        std::string_view why, Unread what, const GoesOn& goes_on);

// Moves a regular file (a link to one moves as the link) beside, as
// Unread::beside does, without a log line; the copy's path, or why it stayed.
struct KeptBeside {
  std::string path;
  std::string failure;
};
KeptBeside keep_beside(const std::string& file);

// Holds a file that could not be read, for `why`: nothing is written over it
// until release().
void hold(const std::string& path, std::string why);
// Why a write would go over a held file, as the error text of that write
// ("<path> could not be read (<why>) and is not written over"); none when
// writes may go there.
std::optional<std::string> held(const std::string& path);
// The file has been read since: writes may go over it again.
void release(const std::string& path);

// Replaces the file whole through a temporary and a rename (see
// write_file_atomic; `durable`: on disk before the rename), unless it is held.
// The error text, none on success. Blocking.
std::optional<std::string> write_user_file(const std::string& path, std::string_view bytes, bool durable = true);

}  // namespace fontdock::utils
