#include "server/context/font_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "server/context/font_state.hpp"
#include "server/utils/atomic_file.hpp"
#include "server/utils/blocking.hpp"
#include "server/utils/debug_form.hpp"
#include "server/utils/env.hpp"
#include "server/utils/json_out.hpp"
#include "server/utils/json_reader.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/text.hpp"
#include "server/utils/user_file.hpp"

#include <fmt/ranges.h>

namespace fontdock::context {

namespace {
constexpr std::string_view kTarget = "vellox_service_core::server::context::font_state";
constexpr std::string_view kNotUtf8 = "path contains invalid UTF-8 characters";

// The last component of a path ("" for the root).
std::string file_name_of(std::string_view path) {
  const std::string normal = utils::normalize_path(path);
  return normal.substr(normal.rfind('/') + 1);
}

// Only a regular file directly inside the cache folder may be a record's file:
// eviction and replacement delete record files, so a planted record must not
// reach a file elsewhere (through "..", another folder, a link, the cache
// file itself or a damaged one kept beside it).
bool is_cache_file(const std::string& path) {
  const std::string normal = utils::normalize_path(path);
  const auto slash = normal.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string name = normal.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  if (!utils::path_equal(normal.substr(0, slash), utils::CACHE_FONTS_DIR->native())) return false;
  if (name.starts_with(utils::CACHE_FONT_ITEMS_JSON->filename().native())) return false;
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Where a stored record's file is now, if anywhere. Records hold absolute
// paths: once the data root has moved they name the old cache folder, and
// their files are found in this one by name.
std::optional<std::string> current_path(const utils::PathKey& key, const FontCache& record) {
  if (!utils::path_equal(key.text(), record.file_path)) return std::nullopt;
  if (is_cache_file(record.file_path)) return record.file_path;
  std::string here = utils::CACHE_FONTS_DIR->native() + "/" + file_name_of(record.file_path);
  if (is_cache_file(here)) return here;
  return std::nullopt;
}

std::optional<boost::json::object> parse_object(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 128;  // as deep as the record reader goes
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec, {}, options);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

// The records that still read on their own from a cache file that does not
// read whole: every member of a well-formed file, the members before the
// damage of a cut or garbled one.
FontsCacheMap salvage(std::string_view text) {
  auto members = parse_object(text);
  if (!members) {
    // Where each member whose value is an object or an array ends: the text
    // up to such an end, closed by "}", holds the members before it.
    std::vector<std::size_t> ends;
    int depth = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size() && depth >= 0; ++i) {
      const char c = text[i];
      if (in_string) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 1) {
        ends.push_back(i + 1);
      }
    }
    // A closed text that reads holds every shorter one that does: the longest
    // is found by halving.
    std::size_t good = 0, bad = ends.size() + 1;
    while (bad - good > 1) {
      const std::size_t mid = (good + bad) / 2;
      if (auto object = parse_object(std::string(text.substr(0, ends[mid - 1])) + "}")) {
        members = std::move(object);
        good = mid;
      } else {
        bad = mid;
      }
    }
  }
  // A path given twice names two records, and a member given twice two
  // values: which is meant cannot be told, so neither is taken (the parse
  // above kept only the last).
  std::unordered_map<utils::PathKey, int> doubtful;
  for (auto& member : json::object_members(text))
    doubtful[utils::PathKey(std::move(member.key))] += member.repeats_inside ? 2 : 1;
  FontsCacheMap out;
  if (members)
    for (const auto& member : *members) {
      utils::PathKey key(std::string(member.key()));
      if (doubtful[key] > 1) continue;
      if (auto record = json::try_parse<FontCache>(boost::json::serialize(member.value())))
        out.insert_or_assign(std::move(key), std::move(*record));
    }
  return out;
}

// A cache file that cannot be read is never overwritten: it goes beside, for
// whoever wants its records back, and no uploaded file is removed.
void keep_aside(const std::string& file, const std::string& why, std::size_t salvaged, CacheFileLoad& load) {
  const auto copy = utils::keep_unread(
      kTarget, "initial_fonts_cache", file, why, utils::Unread::beside,
      {.moved = fmt::format("{} records read from it; no uploaded file is removed while it is kept", salvaged),
       .stays = fmt::format("{} records read from it; no uploaded file is removed, and no upload is recorded until "
                            "it can be read",
                            salvaged)});
  load.left_in_place = copy.empty();
}

// Deletes a cached file; a failure (also a file already gone) is logged.
void delete_cached_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0)
    log_error(kTarget, "[insert_font_cache] Failed to delete file {}: {}", path,
              utils::io_error_text(std::error_code(errno, std::system_category())));
}

// Uploaded files in the cache folder: regular files named as the upload route
// names them.
std::vector<std::string> list_uploaded_files() {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(utils::CACHE_FONTS_DIR.get(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code ignored;
    if (utils::is_uuid_v4(it->path().filename().native()) && it->is_regular_file(ignored) &&
        !it->is_symlink(ignored))
      out.push_back(it->path().native());
  }
  return out;
}

// The cache files that earlier starts could not read and kept beside.
std::vector<std::string> damaged_copies() {
  std::vector<std::string> out;
  const std::string prefix = utils::CACHE_FONT_ITEMS_JSON->filename().native() + std::string(utils::kDamagedMark);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(utils::CACHE_FONTS_DIR.get(), ec), end; !ec && it != end;
       it.increment(ec))
    if (it->path().filename().native().starts_with(prefix)) out.push_back(it->path().native());
  std::sort(out.begin(), out.end());
  return out;
}

// Only an upload that a whole read shows unrecorded goes, and none while a
// damaged cache file is kept beside: the records it could not give back may
// name any of them, and a cut file does not even name them all.
void remove_orphans(const FontsCacheMap& map, const CacheFileLoad& load, const std::vector<std::string>& uploaded) {
  if (!load.whole) return;
  std::vector<std::string> unnamed;
  for (const auto& path : uploaded)
    if (!map.contains(utils::PathKey(path)) && !load.named.contains(file_name_of(path))) unnamed.push_back(path);
  if (unnamed.empty()) return;
  if (auto kept = damaged_copies(); !kept.empty()) {
    log_info(kTarget, "[initial_fonts_cache] Left {} font caches that no record names, as damaged records are kept: {}",
             unnamed.size(), utils::dbg(kept));
    return;
  }
  for (const auto& path : unnamed)
    if (::unlink(path.c_str()) == 0) log_info(kTarget, "[initial_fonts_cache] Removed orphan font cache: {}", path);
}

boost::asio::awaitable<void> initial_fonts_cache(std::shared_ptr<utils::RwLock<FontsCacheMap>> map,
                                                 std::optional<utils::WriteGuard<FontsCacheMap>> early,
                                                 std::vector<std::string> uploaded) {
  try {
    auto load = co_await utils::spawn_blocking(load_fonts_cache_file);
    std::optional<utils::WriteGuard<FontsCacheMap>> cache = std::move(early);
    if (!cache) cache.emplace(co_await map->write());
    for (auto& [path, record] : load.records) (*cache)->insert_or_assign(path, std::move(record));
    co_await utils::spawn_blocking([&] {
      remove_orphans(**cache, load, uploaded);
      if (!load.left_in_place) save_fonts_cache(**cache);
    });
  } catch (const std::exception& e) {
    log_error(kTarget, "[initial_fonts_cache] {}", e.what());
  }
}

}  // namespace

utils::JsonError serialize_font_cache(const FontCache& r, std::string& out) {
  if (!utils::is_valid_utf8(r.file_path)) return std::string(kNotUtf8);
  out += "{\"key\":";
  json::append_json_string(out, r.key);
  out += ",\"fileType\":";
  json::append_json_string(out, r.file_type);
  out += ",\"fileName\":";
  json::append_json_string(out, r.file_name);
  out += ",\"size\":";
  utils::append_json_u64(out, r.size);
  out += ",\"filePath\":";
  json::append_json_string(out, r.file_path);
  out += ",\"count\":";
  utils::append_json_u64(out, r.count);
  out += ",\"createTime\":";
  utils::append_json_i64(out, r.create_time);
  out += ",\"createDate\":";
  json::append_json_string(out, r.create_date);
  out += '}';
  return std::nullopt;
}

std::optional<std::string> save_fonts_cache(const FontsCacheMap& map) {
  if (auto error = utils::held(utils::CACHE_FONT_ITEMS_JSON->native())) {
    log_error(kTarget, "[save_fonts_cache] Failed to save cacheFontItem.json to local file: {}", *error);
    return error;
  }
  const auto& dir = utils::CACHE_FONTS_DIR.get();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && ::mkdir(dir.c_str(), 0777) != 0)
    log_error(kTarget, "[save_fonts_cache] Failed to create directory {}: {}", dir.native(),
              utils::io_error_text(std::error_code(errno, std::system_category())));
  std::string text = "{";
  bool first = true;
  for (const auto& [key, record] : map) {
    if (!first) text += ',';
    first = false;
    utils::JsonError err;
    if (!utils::is_valid_utf8(key.text())) err = std::string(kNotUtf8);
    else {
      json::append_json_string(text, key.text());
      text += ':';
      err = serialize_font_cache(record, text);
    }
    if (err) {
      // The file keeps its earlier records rather than losing them to "{}".
      log_error(kTarget, "[save_fonts_cache] Error serializing data: {}", *err);
      return err;
    }
  }
  text += '}';
  if (auto error = utils::write_user_file(utils::CACHE_FONT_ITEMS_JSON->native(), text)) {
    log_error(kTarget, "[save_fonts_cache] Failed to save cacheFontItem.json to local file: {}", *error);
    return error;
  }
  log_info(kTarget, "[save_fonts_cache] cacheFontItem.json saved to local file successfully");
  return std::nullopt;
}

CacheFileLoad load_fonts_cache_file() {
  CacheFileLoad load;
  const std::string file = utils::CACHE_FONT_ITEMS_JSON->native();
  FontsCacheMap stored;
  std::string text;
  std::string why;
  // Only a path that is not there at all means nothing was recorded: a link
  // to a volume that is not mounted holds records that are not gone.
  auto found = utils::read_user_file(file);
  text = std::move(found.bytes);
  if (found.absent) load.whole = true;
  else if (!found.problem.empty()) why = found.problem;
  else if (auto parsed = json::try_parse<FontsCacheMap>(text, &why, json::RepeatedKeys::refused)) {
    stored = std::move(*parsed);
    load.whole = true;
  }
  if (load.whole) utils::release(file);
  if (!load.whole) {
    stored = salvage(text);
    keep_aside(file, why, stored.size(), load);
  }
  log_info(kTarget, "[initial_fonts_cache] Number of font caches: {}", stored.size());

  std::vector<std::pair<std::string, FontCache>> moved;
  for (auto& [key, record] : stored) {
    load.named.insert(file_name_of(key.text()));
    load.named.insert(file_name_of(record.file_path));
    load.named.insert(record.file_name);
    auto here = current_path(key, record);
    if (!here) continue;
    if (*here == record.file_path) load.records.insert_or_assign(key, std::move(record));
    else moved.emplace_back(std::move(*here), std::move(record));
  }
  // A file here that several records claim by name, or that the record filed
  // under it holds, is no other record's: whose bytes it holds cannot be
  // told, and serving them under another record's key would hand out the
  // wrong font.
  std::unordered_map<utils::PathKey, std::vector<std::size_t>> claims;
  std::vector<utils::PathKey> order;
  for (std::size_t i = 0; i < moved.size(); ++i) {
    auto& claim = claims[utils::PathKey(moved[i].first)];
    if (claim.empty()) order.emplace_back(moved[i].first);
    claim.push_back(i);
  }
  bool unmatched = false;
  for (const auto& here : order) {
    const auto& claim = claims.at(here);
    std::vector<std::string> paths;
    for (auto i : claim) paths.push_back(moved[i].second.file_path);
    std::sort(paths.begin(), paths.end());
    if (auto own = load.records.find(here); own != load.records.end()) {
      log_error(kTarget, "[initial_fonts_cache] Font cache {} not loaded: the file of its name here, {}, is that of "
                "the record filed under it", fmt::join(paths, " and "), here.text());
      unmatched = true;
    } else if (claim.size() > 1) {
      log_error(kTarget, "[initial_fonts_cache] Font caches {} name the same file here, {}: none of them is loaded, as "
                "its bytes may be any one's", fmt::join(paths, " and "), here.text());
      unmatched = true;
    } else {
      auto& record = moved[claim.front()].second;
      log_info(kTarget, "[initial_fonts_cache] Font cache {} found as {}", record.file_path, here.text());
      record.file_path = here.text();
      load.records.emplace(here, std::move(record));
    }
  }
  // The records not loaded stay in a copy, and while it is kept no uploaded
  // file is taken for an orphan.
  if (unmatched && load.whole) {
    if (const auto kept = utils::keep_beside(file); !kept.path.empty()) {
      log_error(kTarget, "[initial_fonts_cache] Kept {} as {} for the records not loaded; no uploaded file is removed "
                "while it is kept", file, kept.path);
    } else {
      load.left_in_place = true;
      utils::hold(file, "it holds records not loaded, and " + kept.failure);
      log_error(kTarget, "[initial_fonts_cache] Left {} as it is ({}) for the records not loaded; no uploaded file "
                "removed, and no upload is recorded until it can be kept beside", file, kept.failure);
    }
  }
  log_info(kTarget, "[initial_fonts_cache] Updated number of font caches: {}", load.records.size());
  return load;
}

void start_initial_fonts_cache(const boost::asio::any_io_executor& ex,
                               std::shared_ptr<utils::RwLock<FontsCacheMap>> map) {
  auto uploaded = list_uploaded_files();
  auto early = map->try_write();
  boost::asio::co_spawn(ex, initial_fonts_cache(map, std::move(early), std::move(uploaded)), boost::asio::detached);
}

boost::asio::awaitable<std::optional<std::string>> FontState::insert_font_cache(FontCache record) const {
  auto cache = co_await fonts_cache_map->write();
  // Deleting files and saving block; the lock stays held throughout.
  co_return co_await utils::spawn_blocking(
      [&] { return insert_into_cache(*cache, std::move(record), config.font_cache_count, config.font_cache_size); });
}

std::optional<std::string> insert_into_cache(FontsCacheMap& map, FontCache record, std::uint64_t count_limit,
                                             std::uint64_t size_limit) {
  log_info(kTarget, "[insert_font_cache] Adding cache record to font_cache_map: {}", record.file_path);
  const std::string path = record.file_path;
  const utils::PathKey key(path);
  // The upload is answered as failed, so it must not linger unrecorded; the
  // cache stays exactly as it was.
  auto refuse = [&](std::string error) {
    if (!map.contains(key)) ::unlink(path.c_str());
    return error;
  };
  if (utils::held(utils::CACHE_FONT_ITEMS_JSON->native())) {
    // Read again first: the records it holds must not be lost to this save.
    auto load = load_fonts_cache_file();
    if (auto held = utils::held(utils::CACHE_FONT_ITEMS_JSON->native()))
      return refuse(*held + "; no upload is recorded until it can be read");
    for (auto& [stored_path, stored] : load.records) map.try_emplace(stored_path, std::move(stored));
  }

  // The new state is built aside: until it is saved, the map and the cached
  // files stay as they are, so a failed save or a crash loses nothing.
  FontsCacheMap next = map;
  std::vector<std::string> dropped;  // evicted, then replaced
  if (next.size() >= count_limit) {
    std::vector<const FontCache*> ranked;
    ranked.reserve(next.size());
    unsigned __int128 total = 0;  // planted sizes must not wrap the sum
    for (const auto& [path, cached] : next) {
      ranked.push_back(&cached);
      total += cached.size;
    }
    // Most used first, newest first among equals; eviction takes from the end.
    if (ranked.size() > 1)
      std::stable_sort(ranked.begin(), ranked.end(), [](const FontCache* a, const FontCache* b) {
        if (a->count != b->count) return a->count > b->count;
        return a->create_time > b->create_time;
      });
    std::size_t n = ranked.size();
    while (n > 0 && (n >= count_limit || total >= size_limit)) {
      const FontCache* last = ranked[n - 1];
      total -= last->size;
      dropped.push_back(last->file_path);
      --n;
    }
    for (const auto& old : dropped) next.erase(utils::PathKey(old));
  }

  auto same_key = std::find_if(next.begin(), next.end(), [&](const auto& e) { return e.second.key == record.key; });
  if (same_key != next.end()) {
    dropped.push_back(same_key->second.file_path);
    next.erase(same_key);
  }

  next.insert_or_assign(key, std::move(record));
  if (auto error = save_fonts_cache(next)) return refuse(std::move(*error));
  map = std::move(next);
  // The saved file no longer names them: only now may their files go. A crash
  // before this leaves them to the start-up sweep of unrecorded uploads.
  for (const auto& old : dropped)
    if (!map.contains(utils::PathKey(old))) delete_cached_file(old);
  return std::nullopt;
}

}  // namespace fontdock::context
