#pragma once
// GET /font-file: serves one font file that the catalogue knows.
#include <optional>
#include <string>
#include <string_view>

#include "server/http/message.hpp"

namespace fontdock::controller {

// The "path" parameter of a form-encoded query; on failure the parser's reason
// ("missing field `path`", "duplicate field `path`") goes into error.
std::optional<std::string> parse_path_query(std::string_view query, std::string& error);

http::awaitable<http::Response> get_file(http::Request& req);

}  // namespace fontdock::controller
