#pragma once
// GET /ifonts-fonts: the fonts that ifonts reports.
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

// ifonts entries whose path equals a mandated path but for the case of ASCII letters.
bool select_ifonts_fonts(const utils::FontInfo& info, const std::vector<utils::MandateItem>& items);

// The mandate list; empty when the answer is no MandateList, the client's
// error text when no answer could be read.
http::awaitable<std::variant<std::vector<utils::MandateItem>, std::string>> fetch_mandate_list();

http::awaitable<std::pair<unsigned, std::vector<utils::FontDetailsResponse>>> ifonts_fonts(
    std::shared_ptr<context::Context> ctx);
http::awaitable<http::Response> ifonts_fonts_entry(http::Request& req);

}  // namespace fontdock::controller
