#pragma once
// The console user's home folder.
#include <optional>
#include <string>
#include <string_view>

namespace fontdock::utils {

// The Mac user's home folder, or none. From the working directory when it lies
// under "/Users/<name>", else from the console user reported by `scutil`
// (run through bash, whose here-string the query needs). Not cached; blocking
// (may start a child process), so coroutines call it through spawn_blocking.
//
// Platform layer: the working directory is first mapped back to its Mac form
// (a directory under $FONTDOCK_MAC_ROOT/Users/alice counts as /Users/alice),
// and the result "/Users/<name>" is returned as the real file-system path
// platform::mac_path gives for it. The log lines show the Mac forms.
std::optional<std::string> get_home_dir();

// The name taken from a Mac working directory: the third "/"-part of a text
// that begins with "/Users/" (at least 7 bytes), trimmed; nullopt otherwise.
std::optional<std::string> user_from_working_dir(std::string_view mac_cwd);

}  // namespace fontdock::utils
