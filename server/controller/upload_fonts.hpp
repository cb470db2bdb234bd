#pragma once
// POST /upload-font: puts an uploaded font into the cache.
#include "server/http/message.hpp"

namespace fontdock::controller {

http::awaitable<http::Response> upload_fonts(http::Request& req);

}  // namespace fontdock::controller
