#pragma once
// GET /local-fonts: the fonts of the system's, the user's and the configured
// folders, and the answer operations the font routes share.
#include <optional>
#include <string>
#include <vector>

#include "server/http/message.hpp"
#include "server/utils/get_font_info.hpp"

namespace fontdock::context {
struct Context;
}

namespace fontdock::controller {

// Every font file but those of the two outside font managers.
bool select_local_fonts(const utils::FontInfo& info);

// One answer record per face, files and faces in order.
std::vector<utils::FontDetailsResponse> flatten_font_infos(std::vector<utils::FontInfo> infos);

// The records as a JSON array whose objects have their keys in ascending byte
// order and their numbers in double precision, for embedding in a larger
// answer; the error text when a path is not UTF-8.
utils::JsonError font_list_to_value(const std::vector<utils::FontDetailsResponse>& records, std::string& out);

http::awaitable<std::vector<utils::FontDetailsResponse>> local_fonts(std::shared_ptr<context::Context> ctx);
http::awaitable<http::Response> local_fonts_entry(http::Request& req);

}  // namespace fontdock::controller
