#pragma once
// One uploaded font of the upload cache and the cache file's writer.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "server/utils/get_font_info.hpp"
#include "server/utils/json_reader.hpp"
#include "server/utils/path_key.hpp"
#include "server/utils/rw_lock.hpp"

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

// Writes cacheFontItems2.json from a complete copy of the map; errors are
// logged, and their text returned. Callers hold the map's write lock, so
// writes never overlap. A cache file that the start could neither read nor
// move beside is not written over.
std::optional<std::string> save_fonts_cache(const FontsCacheMap& map);

// What the start-up read of cacheFontItems2.json found.
struct CacheFileLoad {
  // The records worth loading: each names a regular file directly inside the
  // cache folder, so that eviction can never delete anything else. A record
  // filed under another folder (the data root has moved) is kept at the path
  // of the file of the same name in this one.
  FontsCacheMap records;
  // Every record of the file was read (a missing file has none): only then
  // may an uploaded file that no record names be taken for an orphan.
  bool whole = false;
  // The names of the files that the file's records name, sound or not.
  std::unordered_set<std::string> named;
  // A file that could not be read could not be moved aside either (a link
  // that leads nowhere, a folder, a FIFO): it is held, and nothing may
  // overwrite it.
  bool left_in_place = false;
};

// Reads cacheFontItems2.json; only a path with nothing at all there (not even
// a link) means nothing was recorded. A file that cannot be read whole (also
// one that names a path twice) is kept beside as
// cacheFontItems2.json.damaged-<UTC time>, with an ERROR line naming it, and
// the records that still read on their own are taken from it: every member of
// a well-formed file, the members before the damage of a cut or garbled one,
// but no member whose path is given twice. A file here that records of
// another folder claim by name goes to one of them only: when several claim
// it, or the record filed under it does, none of the others is loaded, with
// an ERROR line naming them, and the file is kept beside for them. Blocking.
CacheFileLoad load_fonts_cache_file();

// Takes the map's write lock at once, before any request can, and loads the
// cache file into the map in a detached task; the lock is held until the file
// has been rewritten, so no early upload can overwrite records not yet read.
// Uploaded files that no record names (a run killed between storing a file
// and saving its record) are removed on the way, but only when the cache file
// was read whole and no damaged one is kept beside it; they are listed here,
// before the servers start, so no upload of this run can be taken for one.
void start_initial_fonts_cache(const boost::asio::any_io_executor& ex,
                               std::shared_ptr<utils::RwLock<FontsCacheMap>> map);

// Adds a new upload's record: evicts the least used and oldest records when
// the cache is full, replaces the record with the same key and saves the file;
// the evicted and replaced files are deleted only once the save succeeded.
// When the start left the cache file unread, it is read first, and its records
// join the map. When that read or the save fails, the map is left as it was,
// the new upload's file is removed and the error text is returned. Blocking;
// the caller holds the map's write lock.
std::optional<std::string> insert_into_cache(FontsCacheMap& map, FontCache record, std::uint64_t count_limit,
                                             std::uint64_t size_limit);

}  // namespace fontdock::context

template <>
struct fontdock::json::Record<fontdock::context::FontCache> {
  using T = fontdock::context::FontCache;
  static constexpr std::string_view name = "FontCache";
  static constexpr auto fields = std::make_tuple(
      json::field("key", &T::key), json::field("fileType", &T::file_type), json::field("fileName", &T::file_name),
      json::field("size", &T::size), json::field("filePath", &T::file_path), json::field("count", &T::count),
      json::field("createTime", &T::create_time), json::field("createDate", &T::create_date));
};
