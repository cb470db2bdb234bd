#pragma once
// GET /font-file: serves one font file that the catalogue knows.
#include "server/http/message.hpp"

namespace fontdock::controller {

http::awaitable<http::Response> get_file(http::Request& req);

}  // namespace fontdock::controller
