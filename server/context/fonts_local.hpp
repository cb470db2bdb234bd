#pragma once
// The local font catalogue: the map from font file path to its record, the
// start-up scan that fills it, and its file fontInfo.json.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "server/config/config.hpp"
#include "server/utils/get_font_info.hpp"
#include "server/utils/path_key.hpp"
#include "server/utils/rw_lock.hpp"

namespace fontdock::context {

using FontsLocalMap = std::unordered_map<utils::PathKey, utils::FontInfo>;
using SharedFontsLocalMap = std::shared_ptr<utils::RwLock<FontsLocalMap>>;

inline constexpr std::string_view kCatalogueVersion = "1.0.5";

// The start-up scan; runs once, detached. Holds the map's write lock from
// before the stored file and the folders are looked at until fontInfo.json is
// saved, so a request that reads the map waits for the whole catalogue.
boost::asio::awaitable<void> initial_fonts_local(config::Config config, SharedFontsLocalMap map,
                                                 std::optional<utils::WriteGuard<FontsLocalMap>> early);
// Takes the map's write lock at once, before any server accepts, and starts
// the scan with it on the executor.
void start_initial_fonts_local(const boost::asio::any_io_executor& ex, config::Config config,
                               SharedFontsLocalMap map);

using BuildResult = std::variant<utils::FontInfo, std::string>;

// Reads font files on the parse pool, several at once; each file's record or
// error text, in the order of the paths.
boost::asio::awaitable<std::vector<BuildResult>> read_font_files(std::vector<std::string> paths);

// Appends the catalogue file's text of a map; the error text on failure.
utils::JsonError serialize_fonts_local(const FontsLocalMap& map, std::string& out);
// Reads the catalogue file's text; empty when any part of it is malformed,
// with the error's text in `error`.
std::optional<FontsLocalMap> parse_font_info_json(std::string_view text, std::string* error = nullptr);

// Writes fontInfo.json through a temporary file and a rename, so a reader
// never sees half a file; it does not wait for the disk. One that the start
// could not read is not written over.
void save_fonts_local(const FontsLocalMap& map);
void save_config(const config::Config& config);

}  // namespace fontdock::context
