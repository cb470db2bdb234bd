#pragma once
// Media types by file-name extension.
#include <string_view>

namespace fontdock::utils {

// The media type for a path's last component: its extension (the text after
// the last ".", unless that dot starts the name) looked up without regard to
// ASCII case; "application/octet-stream" when there is none or it is unknown.
std::string_view mime_from_path(std::string_view path);

}  // namespace fontdock::utils
