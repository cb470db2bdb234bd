#pragma once
// One uploaded font of the upload cache and the cache file's writer.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "server/utils/get_font_info.hpp"
#include "server/utils/path_key.hpp"

namespace fontdock::context {

struct FontCache {
  std::string key;
  std::string file_type;
  std::string file_name;
  std::uint64_t size = 0;
  std::string file_path;
  std::uint64_t count = 0;
  std::int64_t create_time = 0;  // milliseconds since the Unix epoch
  std::string create_date;
  bool operator==(const FontCache&) const = default;
};

// Keyed by the stored file's path (the record's file_path).
using FontsCacheMap = std::unordered_map<utils::PathKey, FontCache>;

// Appends the compact JSON object; the error text when the path is not UTF-8.
utils::JsonError serialize_font_cache(const FontCache& record, std::string& out);

// Writes cacheFontItems2.json from a complete copy of the map; errors are only
// logged. Callers hold the map's write lock, so writes never overlap.
void save_fonts_cache(const FontsCacheMap& map);

}  // namespace fontdock::context
