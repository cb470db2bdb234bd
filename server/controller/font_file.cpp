#include "server/controller/font_file.hpp"

namespace fontdock::controller {

// The catalogue knows no file yet, so every path is refused.
http::awaitable<http::Response> get_file(http::Request&) {
  co_return http::Response::empty(400);
}

}  // namespace fontdock::controller
