/*
 * Answers with the font records of the catalogue entries whose tag passes the filter, one record
 * per face. The work runs through select_local: it checks whether the user's font folders are
 * watched, replaces their entries from a new scan if they are not, and copies the selected entries
 * under the read lock. The copies are then flattened and, for the HTTP route, serialized. The
 * finished body is kept in the shared font state with the catalogue's generation, so later
 * requests at the same generation skip copying and serializing.
 */
#include "server/controller/local_fonts.hpp"

#include <fmt/format.h>

#include "server/context/font_state.hpp"
#include "server/context/mod.hpp"
#include "server/controller/font_scan.hpp"
#include "server/utils/blocking.hpp"
#include "server/utils/get_font_dirs.hpp"
#include "server/utils/json_out.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/path_key.hpp"
#include "server/utils/text.hpp"

namespace fontdock::controller {

namespace {

constexpr std::string_view kTarget = "vellox_service_core::server::controller::local_fonts";
constexpr RouteLog kLog{kTarget, "local_fonts"};

// A number as the generic JSON value writes it: the shortest text that reads
// back to the same double, whole numbers with ".0".
void append_json_f64(std::string& out, double v) {
  // fmt drops the fraction of whole numbers and pads short exponents, so 400 arrives as "400" and
  // 1e-7 as "1e-07"; the branches below turn these into "400.0" and "1e-7".
  std::string text = fmt::format("{}", v);
  if (auto e = text.find('e'); e != std::string::npos) {
    std::string mantissa = text.substr(0, e), exponent = text.substr(e + 1);
    bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
    // The min keeps one digit when the exponent is all zeros, where the search finds nothing.
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    text = mantissa + "e" + (negative ? "-" : "") + exponent;
  } else if (text.find('.') == std::string::npos) {
    text += ".0";
  }
  out += text;
}

}  // namespace

bool select_local_fonts(const utils::FontInfo& info) { return info.tag != "ifonts" && info.tag != "ziyou"; }

std::vector<utils::FontDetailsResponse> flatten_font_infos(std::vector<utils::FontInfo> infos) {
  // Faces are counted first so the output allocates once. A file without faces adds no record, and
  // the path is copied, not moved, because each face of a file needs it.
  std::size_t faces = 0;
  for (const auto& file : infos) faces += file.info.size();
  std::vector<utils::FontDetailsResponse> out;
  out.reserve(faces);
  // The list is ours: the faces' texts move into the answer records.
  for (auto& file : infos)
    for (auto& face : file.info)
      out.push_back(utils::FontDetailsResponse{file.font_path, std::move(face.postscript_name),
                                               std::move(face.used_post_script_name), face.width, face.weight,
                                               std::move(face.style), std::move(face.family),
                                               std::move(face.localized_family), std::move(face.localized_style),
                                               face.italic, face.monospace, std::move(face.cover_url),
                                               face.is_system, face.is_variable});
  return out;
}

utils::JsonError font_list_to_value(const std::vector<utils::FontDetailsResponse>& records, std::string& out) {
  // Built apart from the caller's string and appended only at the end, so an invalid path leaves
  // that string as it was.
  std::string text = "[";
  bool first = true;
  for (const auto& r : records) {
    if (!utils::is_valid_utf8(r.path)) return std::string("path contains invalid UTF-8 characters");
    if (!first) text += ',';
    first = false;
    auto number = [&](float v) {
      // JSON has no NaN or infinity, so these become null. A finite float is widened first and
      // shows its double digits: 0.1f is written as 0.10000000149011612.
      if (std::isfinite(v))
        append_json_f64(text, static_cast<double>(v));
      else
        text += "null";
    };
    // keys in ascending byte order
    text += "{\"coverUrl\":";
    json::append_json_string(text, r.cover_url);
    text += ",\"family\":";
    json::append_json_string(text, r.family);
    text += ",\"isSystem\":";
    utils::append_json_bool(text, r.is_system);
    text += ",\"isVariable\":";
    utils::append_json_bool(text, r.is_variable);
    text += ",\"italic\":";
    utils::append_json_bool(text, r.italic);
    text += ",\"localizedFamily\":";
    json::append_json_string(text, r.localized_family);
    text += ",\"localizedStyle\":";
    json::append_json_string(text, r.localized_style);
    text += ",\"monospace\":";
    utils::append_json_bool(text, r.monospace);
    text += ",\"path\":";
    json::append_json_string(text, r.path);
    text += ",\"postscriptName\":";
    json::append_json_string(text, r.postscript_name);
    text += ",\"style\":";
    json::append_json_string(text, r.style);
    text += ",\"usedPostScriptName\":";
    json::append_json_string(text, r.used_post_script_name);
    text += ",\"weight\":";
    number(r.weight);
    text += ",\"width\":";
    number(r.width);
    text += '}';
  }
  text += ']';
  out += text;
  return std::nullopt;
}

namespace {

// What a read of the catalogue gave: copies of the selected entries and the
// write generation they were taken at, or instead the answer already written
// at that generation.
struct Selection {
  std::vector<utils::FontInfo> files;
  std::uint64_t generation = 0;
  // When set, files stays empty and the body needs no rebuilding.
  std::optional<context::CatalogueAnswer::Entry> kept;
  std::size_t count() const { return kept ? kept->files : files.size(); }
};

http::awaitable<Selection> read_selected(context::FontState& state, bool may_use_kept) {
  Selection out;
  // The read guard lives until the coroutine returns, so the generation and the copies describe
  // the same catalogue state.
  auto map = co_await state.fonts_local_map->read();
  out.generation = state.fonts_local_map->generation();
  // Unchanged since that answer was written: the copies would give the same bytes.
  if (may_use_kept) out.kept = state.local_fonts_answer.find(out.generation);
  if (!out.kept)
    for (const auto& [key, info] : *map)
      if (select_local_fonts(info)) out.files.push_back(info);
  co_return out;
}

http::awaitable<Selection> select_local(std::shared_ptr<context::Context> ctx, bool may_use_kept) {
  log_info(kTarget, "[local_fonts] Starting local fonts processing");
  auto user_dirs = co_await utils::spawn_blocking([] { return utils::get_user_font_dirs(); });

  bool watched = co_await folders_watched(*ctx, user_dirs, kLog);

  auto& state = *ctx->font_state;
  log_info(kTarget, "[local_fonts] Acquiring font_state lock for initial read");
  // A kept answer carries no file entries, and the unwatched path below needs them to find what to
  // remove, so it is allowed here only when the folders are watched.
  auto current = co_await read_selected(state, may_use_kept && watched);
  log_info(kTarget, "[local_fonts] Released font_state lock after initial read, found {} fonts", current.count());

  if (!watched) {
    log_info(kTarget, "[local_fonts] Directories not being watched, starting font processing");
    // The folders are read before anything is removed, so the old entries stay in the catalogue
    // during the scan.
    auto fresh = co_await read_folder_fonts(user_dirs, kLog);

    std::vector<std::string> removals;
    // Only entries tagged "user" are replaced; those with other tags stay.
    for (const auto& info : current.files)
      if (info.tag == "user") removals.push_back(info.font_path);
    if (!removals.empty()) {
      log_info(kTarget, "[local_fonts] Acquiring font_state lock for removal of {} fonts", removals.size());
      {
        // The guard ends with this block, so the write lock is not held during the insert that
        // follows.
        auto map = co_await state.fonts_local_map->write();
        for (const auto& path : removals) map->erase(utils::PathKey(path));
      }
      log_info(kTarget, "[local_fonts] Released font_state lock after removal");
    }

    co_await insert_fonts_local(*ctx, std::move(fresh), kLog);
    co_await rewatch_folders(*ctx, "user", user_dirs, kLog);

    log_info(kTarget, "[local_fonts] Acquiring font_state lock for final read");
    // The removals are done, so a kept answer will do here, provided it matches the generation
    // after the insert.
    current = co_await read_selected(state, may_use_kept);
    log_info(kTarget, "[local_fonts] Released font_state lock after final read, found {} fonts", current.count());
  }

  log_info(kTarget, "[local_fonts] Returning {} fonts", current.count());
  co_return current;
}

}  // namespace

http::awaitable<std::vector<utils::FontDetailsResponse>> local_fonts(std::shared_ptr<context::Context> ctx) {
  // The caller wants records, not a body, so a kept answer must not stand in for the files.
  auto selection = co_await select_local(std::move(ctx), false);
  co_return flatten_font_infos(std::move(selection.files));
}

http::awaitable<http::Response> local_fonts_entry(http::Request& req) {
  auto selection = co_await select_local(req.context, true);
  if (selection.kept) co_return http::Response::json(selection.kept->body);
  // Taken before the move empties the list. It counts files, not faces, as the log lines do.
  std::size_t files = selection.files.size();
  auto records = flatten_font_infos(std::move(selection.files));
  std::string body;
  // An estimate per face that only sets capacity: 1000 faces reserve 768000 bytes, and longer text
  // still grows the string.
  body.reserve(records.size() * 768);
  if (auto err = utils::serialize_font_list(records, body))
    co_return http::Response::text(500, *err, "text/plain; charset=utf-8");
  // The kept answer and this response share one body, so the text is not copied.
  auto shared = std::make_shared<const std::string>(std::move(body));
  // Stored under the generation read with the copies, not the present one, since the catalogue may
  // have changed during serializing.
  req.context->font_state->local_fonts_answer.keep({selection.generation, files, shared});
  co_return http::Response::json(std::move(shared));
}

}  // namespace fontdock::controller
