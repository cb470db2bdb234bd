/*
 * Answers with the fonts that a service on this machine lists as active and that the local-fonts
 * map holds. The list is fetched first, and an empty one ends the request before the map or any
 * folder is touched. If every existing ifonts folder is watched, one filtering of the map is the
 * answer. Otherwise the folders are read, the records replaced and the watch renewed, and the map
 * is filtered a second time.
 */
#include "server/controller/ifonts_fonts.hpp"

#include <functional>

#include "server/context/font_state.hpp"
#include "server/context/mod.hpp"
#include "server/controller/font_scan.hpp"
#include "server/controller/local_fonts.hpp"
#include "server/utils/blocking.hpp"
#include "server/utils/get_font_dirs.hpp"
#include "server/utils/http_client.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/path_key.hpp"

namespace fontdock::controller {

namespace {

constexpr std::string_view kTarget = "vellox_service_core::server::controller::ifonts_fonts";
constexpr RouteLog kLog{kTarget, "ifonts_fonts"};
constexpr std::string_view kMandateUrl = "http://127.0.0.1:30809/ifonts-active-fonts";

}  // namespace

// The tag is tested first, which spares other records the lower-casing and the walk through the
// list. Whole paths are compared without regard to ASCII case: "/Fonts/A.ttf" matches
// "/fonts/a.TTF", but a bare "a.ttf" matches neither.
bool select_ifonts_fonts(const utils::FontInfo& info, const std::vector<utils::MandateItem>& items) {
  if (info.tag != "ifonts") return false;
  std::string own = utils::ascii_lower(info.font_path);
  for (const auto& item : items)
    if (utils::ascii_lower(item.path) == own) return true;
  return false;
}

http::awaitable<std::variant<std::vector<utils::MandateItem>, std::string>> fetch_mandate_list() {
  using Result = std::variant<std::vector<utils::MandateItem>, std::string>;
  log_info(kTarget, "[ifonts_fonts] Attempting to get mandate JSON from {}", kMandateUrl);
  // Named arguments: GCC 12 may destroy temporaries of a co_await expression twice.
  std::string url(kMandateUrl);
  utils::HttpGetOptions options;
  auto fetch = utils::fetch_text(std::move(url), options);
  auto fetched = co_await std::move(fetch);
  // Index 1 carries the fetch error to the caller; index 0 is a list, which may be empty.
  if (fetched.index() == 1) co_return Result(std::in_place_index<1>, std::get<1>(fetched));
  std::string error;
  auto list = json::try_parse<utils::MandateList>(std::get<0>(fetched), &error);
  if (!list) {
    log_error(kTarget, "[ifonts_fonts] Failed to serialize ifonts authorized font list: {}", error);
    // A body that does not parse becomes an empty list rather than an error, so its cause is found
    // only in the log.
    co_return Result(std::in_place_index<0>);
  }
  log_info(kTarget, "[ifonts_fonts] Successfully retrieved mandate JSON with {} items", list->data.size());
  co_return Result(std::in_place_index<0>, std::move(list->data));
}

// The shared pointer is taken by value, so the coroutine keeps the context alive across its
// suspensions.
http::awaitable<std::pair<unsigned, std::vector<utils::FontDetailsResponse>>> ifonts_fonts(
    std::shared_ptr<context::Context> ctx) {
  using Answer = std::pair<unsigned, std::vector<utils::FontDetailsResponse>>;
  log_info(kTarget, "[ifonts_fonts] Starting ifonts fonts processing");
  auto fetched = co_await fetch_mandate_list();
  std::vector<utils::MandateItem> items;
  // After a fetch error the list stays empty, so a failed fetch, an unreadable body and a list
  // without items all end in status 200 with no fonts.
  if (auto* list = std::get_if<std::vector<utils::MandateItem>>(&fetched)) items = std::move(*list);
  if (items.empty()) {
    log_info(kTarget, "[ifonts_fonts] No mandate list data found, returning empty result");
    co_return Answer{200, {}};
  }

  auto& state = *ctx->font_state;
  // Holds a reference to the items and serves both reads of the map, so the items must stay
  // unchanged until the final one.
  std::function<bool(const utils::FontInfo&)> select = [&items](const utils::FontInfo& info) {
    return select_ifonts_fonts(info, items);
  };
  log_info(kTarget, "[ifonts_fonts] Acquiring font_state lock for initial read");
  auto initial_read = state.filter_fonts_local(select);
  auto selected = co_await std::move(initial_read);
  auto answer = flatten_font_infos(std::move(selected));
  log_info(kTarget, "[ifonts_fonts] Released font_state lock after initial read, found {} fonts", answer.size());

  auto find_dirs = [] { return utils::get_ifonts_font_dirs(); };
  auto dirs = co_await utils::spawn_blocking(find_dirs);
  bool watched = co_await folders_watched(*ctx, dirs, kLog);

  if (!watched) {
    log_info(kTarget, "[ifonts_fonts] Directories not being watched, starting font processing");
    // Reading comes before the removal, so the old records stay in the map while the files are
    // parsed.
    auto fresh = co_await read_folder_fonts(dirs, kLog);

    // Removal must precede the insertion, or it would delete fresh records with the same paths. If
    // the answer held A and B and only B is still on disk, both are erased, B is inserted again
    // and A stays gone.
    if (!answer.empty()) {
      log_info(kTarget, "[ifonts_fonts] Acquiring font_state lock for removal of {} fonts", answer.size());
      {
        auto map = co_await state.fonts_local_map->write();
        for (const auto& record : answer) map->erase(utils::PathKey(record.path));
      }
      log_info(kTarget, "[ifonts_fonts] Released font_state lock after removal");
    }

    co_await insert_fonts_local(*ctx, std::move(fresh), kLog);

    // The watch comes last because a watched folder makes later requests skip the scan; by then
    // the map must already hold the folder's fonts.
    co_await rewatch_folders(*ctx, "ifonts", dirs, kLog);

    log_info(kTarget, "[ifonts_fonts] Acquiring font_state lock for final read");
    // The scan inserted whatever fonts the folders hold, listed or not, so the filter has to run
    // again.
    auto final_read = state.filter_fonts_local(select);
    selected = co_await std::move(final_read);
    answer = flatten_font_infos(std::move(selected));
    log_info(kTarget, "[ifonts_fonts] Released font_state lock after final read, found {} fonts", answer.size());
  }

  log_info(kTarget, "[ifonts_fonts] Returning {} fonts", answer.size());
  co_return Answer{200, std::move(answer)};
}

http::awaitable<http::Response> ifonts_fonts_entry(http::Request& req) {
  auto [status, records] = co_await ifonts_fonts(req.context);
  std::string fonts;
  // A true result means failure; the text is then replaced whole, and the body is still valid
  // JSON: {"data":{"fonts":[]}}.
  if (utils::serialize_font_list(records, fonts)) fonts = "[]";
  co_return http::Response::text(status, R"({"data":{"fonts":)" + fonts + "}}", "application/json");
}

}  // namespace fontdock::controller
