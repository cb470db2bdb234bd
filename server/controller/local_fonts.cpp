#include "server/controller/local_fonts.hpp"

namespace fontdock::controller {

// Answers an empty list until the catalogue is in place.
http::awaitable<http::Response> local_fonts_entry(http::Request&) {
  co_return http::Response::json("[]");
}

}  // namespace fontdock::controller
