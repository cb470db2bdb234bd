#include "server/controller/ifonts_fonts.hpp"

namespace fontdock::controller {

// Answers an empty list until the ifonts integration is in place.
http::awaitable<http::Response> ifonts_fonts_entry(http::Request&) {
  co_return http::Response::json(R"({"data":{"fonts":[]}})");
}

}  // namespace fontdock::controller
