#pragma once
// GET /local-fonts: the fonts of the system's and the user's font folders.
#include "server/http/message.hpp"

namespace fontdock::controller {

http::awaitable<http::Response> local_fonts_entry(http::Request& req);

}  // namespace fontdock::controller
