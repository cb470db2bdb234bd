/*
 * Answers a request with the JSON list of the fonts that are activated at the moment, picked from
 * the font map in the shared state. The map's "ziyou" entries are read from disk again unless
 * their folders are watched and such entries exist already. The activated paths then come from the
 * WebSocket client, or over HTTPS when that fails; without paths, ids from a local data file
 * choose the fonts. The refill must come before the selection, which sees only what the map holds.
 * When none of these sources gives anything, the answer is an empty list, still with status 200.
 */
#include "server/controller/ziyou_fonts.hpp"

#include <functional>
#include <unordered_set>

#include "server/context/font_state.hpp"
#include "server/context/mod.hpp"
#include "server/controller/font_scan.hpp"
#include "server/controller/local_fonts.hpp"
#include "server/utils/blocking.hpp"
#include "server/utils/debug_form.hpp"
#include "server/utils/get_font_dirs.hpp"
#include "server/utils/http_client.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/path_key.hpp"

namespace fontdock::controller {

namespace {

constexpr std::string_view kTarget = "vellox_service_core::server::controller::ziyou_fonts";
constexpr RouteLog kLog{kTarget, "ziyou_fonts"};
constexpr std::string_view kActivatedUrl = "https://127.0.0.1:59555/activated";

std::string answer_text(const std::vector<utils::FontDetailsResponse>& records) {
  std::string fonts;
  // A true result means that the conversion failed, and whatever it left in fonts is replaced, so
  // the body stays valid JSON.
  if (font_list_to_value(records, fonts)) fonts = "[]";
  return R"({"data":{"fonts":)" + fonts + "}}";
}

}  // namespace

bool select_activated_fonts(const utils::FontInfo& info, const std::vector<std::string>& paths) {
  // The font's own path is lowered once, outside the loop; each listed path is lowered as it is
  // compared. The tag is not looked at, so an entry of another source with the same path is chosen
  // too.
  std::string own = utils::ascii_lower(info.font_path);
  for (const auto& p : paths)
    if (utils::ascii_lower(p) == own) return true;
  return false;
}

bool select_ziyou_fonts_by_ids(const utils::FontInfo& info, const std::vector<utils::FontInfoRes>& ids) {
  if (info.tag != "ziyou") return false;
  // The digits may stand anywhere in the path, folder names included: id 482 selects
  // "/fonts/482/a.ttf".
  for (const auto& r : ids)
    if (info.font_path.find(std::to_string(r.id)) != std::string::npos) return true;
  return false;
}

std::vector<utils::FontDetailsResponse> dedup_by_postscript_name(std::vector<utils::FontDetailsResponse> records) {
  // The insert copies the name before the record is moved, and the move happens only for a new
  // name. Records named A, B, A come out as the first A and then B, in their old order; records
  // with an empty name count as equal as well.
  std::unordered_set<std::string> seen;
  std::vector<utils::FontDetailsResponse> kept;
  kept.reserve(records.size());
  for (auto& r : records)
    if (seen.insert(r.postscript_name).second) kept.push_back(std::move(r));
  return kept;
}

http::awaitable<std::variant<std::vector<std::string>, std::string>> fetch_ziyou_activated_json(std::string url) {
  using Result = std::variant<std::vector<std::string>, std::string>;
  log_info(kTarget, "[ziyou_fonts] Attempting to get activated JSON from {}", url);
  // Named arguments: GCC 12 may destroy temporaries of a co_await expression twice.
  utils::HttpGetOptions options;
  auto fetch = utils::fetch_text(std::move(url), options);
  auto fetched = co_await std::move(fetch);
  // A failed fetch and a reply that does not parse both come back as alternative 1, so the caller
  // handles one kind of error text.
  if (fetched.index() == 1) co_return Result(std::in_place_index<1>, std::get<1>(fetched));
  std::string error;
  auto items = json::try_parse<std::vector<utils::MandateItem>>(std::get<0>(fetched), &error);
  if (!items) co_return Result(std::in_place_index<1>, error);
  log_info(kTarget, "[ziyou_fonts] Successfully retrieved activated JSON");
  std::vector<std::string> paths;
  paths.reserve(items->size());
  for (auto& item : *items) paths.push_back(std::move(item.path));
  co_return Result(std::in_place_index<0>, std::move(paths));
}

http::awaitable<std::vector<std::string>> get_ziyou_activated_paths(const context::Context& ctx) {
  log_info(kTarget, "[ziyou_fonts] Trying WebSocket to get activated fonts");
  auto ws = co_await ctx.ziyou_ws_client.get_activated_fonts();
  // An empty list is a success here: it is returned as it is, and HTTPS is tried only after an
  // error.
  if (auto* paths = std::get_if<std::vector<std::string>>(&ws)) {
    log_info(kTarget, "[ziyou_fonts] WebSocket returned {} activated font paths", paths->size());
    co_return std::move(*paths);
  }
  log_warn(kTarget, "[ziyou_fonts] WebSocket get activated fonts failed: {}, falling back to HTTP",
           utils::dbg(std::get<std::string>(ws)));
  log_info(kTarget, "[ziyou_fonts] Falling back to HTTP to get activated fonts");
  std::string url(kActivatedUrl);
  auto fetch = fetch_ziyou_activated_json(std::move(url));
  auto http = co_await std::move(fetch);
  if (auto* paths = std::get_if<std::vector<std::string>>(&http)) co_return std::move(*paths);
  log_warn(kTarget, "[ziyou_fonts] HTTP get activated json error: {}", utils::dbg(std::get<std::string>(http)));
  // The caller can't tell this failure from a reply without paths; both send it on to the local
  // data.
  co_return std::vector<std::string>{};
}

// The shared pointer is taken by value, so the context outlives every suspension, including those
// of the helpers that receive it by reference.
http::awaitable<std::pair<unsigned, std::string>> ziyou_fonts(std::shared_ptr<context::Context> ctx) {
  log_info(kTarget, "[ziyou_fonts] Starting ziyou fonts processing");
  auto find_dirs = [] { return utils::find_ziyou_font_directories_with_fallback(); };
  auto dirs = co_await utils::spawn_blocking(find_dirs);

  bool watched = co_await folders_watched(*ctx, dirs, kLog);

  auto& state = *ctx->font_state;
  bool found = false;
  {
    log_info(kTarget, "[ziyou_fonts] Checking if ziyou fonts exist in font_state");
    // The read guard ends with this block, before the refill below asks for the write guard of the
    // same map.
    auto map = co_await state.fonts_local_map->read();
    for (const auto& [key, info] : *map)
      if (info.tag == "ziyou") {
        found = true;
        break;
      }
    log_info(kTarget, "[ziyou_fonts] Found ziyou fonts in font_state: {}", found);
  }

  // Watched folders without a "ziyou" entry in the map are read again but not watched again;
  // unwatched ones get both, whatever the map holds.
  if (!(watched && found)) {
    if (watched)
      log_info(kTarget, "[ziyou_fonts] Directories are watched but no ziyou fonts in font_state, processing fonts");
    else
      log_info(kTarget, "[ziyou_fonts] Directories not being watched, starting font processing");
    // The files are read before the old entries are removed, so no write guard is held during the
    // disk work.
    auto fresh = co_await read_folder_fonts(dirs, kLog);

    log_info(kTarget, "[ziyou_fonts] Acquiring font_state lock for removal");
    {
      auto map = co_await state.fonts_local_map->write();
      // Entries with other tags stay. Removing first also drops fonts whose files have gone, which
      // inserting alone would leave behind.
      std::erase_if(*map, [](const auto& entry) { return entry.second.tag == "ziyou"; });
    }
    log_info(kTarget, "[ziyou_fonts] Released font_state lock after removal");

    co_await insert_fonts_local(*ctx, std::move(fresh), kLog);

    if (!watched) co_await rewatch_folders(*ctx, "ziyou", dirs, kLog);
  }

  log_info(kTarget, "[ziyou_fonts] Getting ziyou activated font paths");
  auto activated = co_await get_ziyou_activated_paths(*ctx);

  // A list with paths settles the answer even when no font matches: the result is then empty, and
  // the local data is not consulted.
  if (!activated.empty()) {
    log_info(kTarget, "[ziyou_fonts] Acquiring font_state lock for reading activated fonts");
    std::function<bool(const utils::FontInfo&)> select = [&activated](const utils::FontInfo& info) {
      return select_activated_fonts(info, activated);
    };
    // The filter refers to activated, which lives in this coroutine's frame and so stays valid
    // while the read is suspended.
    auto read = state.filter_fonts_local(select);
    auto files = co_await std::move(read);
    log_info(kTarget, "[ziyou_fonts] Released font_state lock after reading {} fonts", files.size());
    // Duplicates are dropped after flattening, so a name that occurs in two different files is
    // also kept only once.
    auto records = dedup_by_postscript_name(flatten_font_infos(std::move(files)));
    log_info(kTarget, "[ziyou_fonts] Returning {} activated fonts (after dedup)", records.size());
    co_return std::pair<unsigned, std::string>{200, answer_text(records)};
  }

  auto read_local = [] {
    // A missing path doesn't end the request here; it is passed on as an empty string.
    auto path = utils::get_ziyou_local_data_path().value_or(std::string());
    log_info(kTarget, "[ziyou_fonts] Reading local data from {}", utils::dbg(path));
    return utils::read_ziyou_local_data(path);
  };
  auto local = co_await utils::spawn_blocking(read_local);
  std::vector<utils::FontInfoRes> ids;
  // On an error ids stays empty, which leads past the next block to the empty answer.
  if (auto* data = std::get_if<utils::ZiyouLocalData>(&local)) {
    log_info(kTarget, "[ziyou_fonts] Successfully read local data");
    ids = std::move(data->opt_font);
  } else {
    log_warn(kTarget, "[ziyou_fonts] read local data json error: {}", utils::dbg(std::get<std::string>(local)));
  }

  if (!ids.empty()) {
    log_info(kTarget, "[ziyou_fonts] Acquiring font_state lock for reading local activated fonts");
    std::function<bool(const utils::FontInfo&)> select = [&ids](const utils::FontInfo& info) {
      return select_ziyou_fonts_by_ids(info, ids);
    };
    auto read = state.filter_fonts_local(select);
    auto files = co_await std::move(read);
    log_info(kTarget, "[ziyou_fonts] Released font_state lock after reading {} local fonts", files.size());
    auto records = dedup_by_postscript_name(flatten_font_infos(std::move(files)));
    log_info(kTarget, "[ziyou_fonts] Returning {} activated fonts from local data (after dedup)", records.size());
    co_return std::pair<unsigned, std::string>{200, answer_text(records)};
  }

  log_info(kTarget, "[ziyou_fonts] No activated fonts found, returning empty list");
  co_return std::pair<unsigned, std::string>{200, answer_text({})};
}

http::awaitable<http::Response> ziyou_fonts_entry(http::Request& req) {
  auto [status, body] = co_await ziyou_fonts(req.context);
  co_return http::Response::text(status, std::move(body), "application/json");
}

}  // namespace fontdock::controller
