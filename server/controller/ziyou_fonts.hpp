#pragma once
// GET /ziyou-fonts: the fonts activated in DodivUzad.
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "server/http/message.hpp"
#include "server/utils/get_font_info.hpp"
#include "server/utils/ziyou_data.hpp"

namespace fontdock::context {
struct Context;
}

namespace fontdock::controller {

// Any entry whose path equals an activated path but for the case of ASCII letters.
bool select_activated_fonts(const utils::FontInfo& info, const std::vector<std::string>& paths);
// DodivUzad entries whose path holds one of the ids in decimal.
bool select_ziyou_fonts_by_ids(const utils::FontInfo& info, const std::vector<utils::FontInfoRes>& ids);
// Keeps the first record of each PostScript name.
std::vector<utils::FontDetailsResponse> dedup_by_postscript_name(std::vector<utils::FontDetailsResponse> records);

// Paths of DodivUzad's HTTPS reply (a JSON array of {"path"}), or the error text.
http::awaitable<std::variant<std::vector<std::string>, std::string>> fetch_ziyou_activated_json(std::string url);
// WebSocket first, then HTTPS; empty when both fail.
http::awaitable<std::vector<std::string>> get_ziyou_activated_paths(const context::Context& ctx);

// The status and the JSON text of the answer.
http::awaitable<std::pair<unsigned, std::string>> ziyou_fonts(std::shared_ptr<context::Context> ctx);
http::awaitable<http::Response> ziyou_fonts_entry(http::Request& req);

}  // namespace fontdock::controller
