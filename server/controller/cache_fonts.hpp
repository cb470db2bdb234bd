#pragma once
// GET /cache-fonts: the uploaded fonts of the cache.
#include "server/http/message.hpp"

namespace fontdock::controller {

http::awaitable<http::Response> cache_fonts(http::Request& req);

}  // namespace fontdock::controller
