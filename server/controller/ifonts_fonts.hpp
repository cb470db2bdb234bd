#pragma once
// GET /ifonts-fonts: the fonts that ifonts reports.
#include "server/http/message.hpp"

namespace fontdock::controller {

http::awaitable<http::Response> ifonts_fonts_entry(http::Request& req);

}  // namespace fontdock::controller
