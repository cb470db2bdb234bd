#include "server/controller/cache_fonts.hpp"

namespace fontdock::controller {

// Answers an empty list until the upload cache is in place.
http::awaitable<http::Response> cache_fonts(http::Request&) {
  co_return http::Response::json("[]");
}

}  // namespace fontdock::controller
