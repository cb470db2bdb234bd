#pragma once
// The steps that the local, DodivUzad and ifonts font routes share: the watch
// test of their folders, the search and read of those folders, the insertion
// of what was read and the new watch of the folders. Each logs under the
// route's own target and name.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/http/message.hpp"
#include "server/utils/get_font_info.hpp"
#include "server/utils/path_key.hpp"

namespace fontdock::context {
struct Context;
}

namespace fontdock::controller {

struct RouteLog {
  std::string_view target;  // module path of the route
  std::string_view name;    // the route's name in its log lines
};

using FontInfoMap = std::unordered_map<utils::PathKey, utils::FontInfo>;

// Whether every existing folder of `dirs` is watched, asked under the
// watcher's read lock. Folders that do not exist are not asked about.
http::awaitable<bool> folders_watched(context::Context& ctx, const std::vector<std::string>& dirs, RouteLog log);

// Searches `dirs` for font files and reads each into its catalogue record, on
// the parse pool; files that cannot be read are left out.
http::awaitable<FontInfoMap> read_folder_fonts(const std::vector<std::string>& dirs, RouteLog log);

// Inserts `fresh` into the local-fonts map under its write lock.
http::awaitable<void> insert_fonts_local(context::Context& ctx, FontInfoMap fresh, RouteLog log);

// Watches `dirs` anew under `tag`, holding the watcher's write lock.
http::awaitable<void> rewatch_folders(context::Context& ctx, std::string tag, const std::vector<std::string>& dirs,
                                      RouteLog log);

}  // namespace fontdock::controller
