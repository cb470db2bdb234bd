#pragma once
// GET /ziyou-fonts: the fonts activated in DodivUzad.
#include "server/http/message.hpp"

namespace fontdock::controller {

http::awaitable<http::Response> ziyou_fonts_entry(http::Request& req);

}  // namespace fontdock::controller
