#pragma once
// The settings page and the allowed-origins routes.
#include "server/http/message.hpp"

namespace fontdock::controller {

http::awaitable<http::Response> settings_page(http::Request& req);
http::awaitable<http::Response> get_white_list(http::Request& req);
http::awaitable<http::Response> make_settings(http::Request& req);
http::awaitable<http::Response> remove_host(http::Request& req);

}  // namespace fontdock::controller
