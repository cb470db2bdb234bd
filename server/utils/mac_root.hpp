#pragma once
// Platform layer: the Mac's fixed absolute paths ("/Users/…", "/Library/Fonts",
// "/System/Library/…", the font managers' folders) live under a stand-in root
// named by FONTDOCK_MAC_ROOT. Unset or empty, the real root is used and every
// path stays exactly as given.
#include <filesystem>
#include <string>
#include <string_view>

namespace fontdock::platform {

// The stand-in root, read from the environment on every call ("" when unset).
std::string mac_root();

// Maps an absolute Mac path to the file-system path that stands for it.
std::string mac_path(std::string_view absolute);

// The inverse: a real path under the stand-in root back to its Mac form
// ("/Users/alice/…"); a path outside the root is returned unchanged.
std::string to_mac_path(std::string_view real);

}  // namespace fontdock::platform
