#include "server/controller/ziyou_fonts.hpp"

namespace fontdock::controller {

// Answers an empty list until the DodivUzad integration is in place.
http::awaitable<http::Response> ziyou_fonts_entry(http::Request&) {
  co_return http::Response::json(R"({"data":{"fonts":[]}})");
}

}  // namespace fontdock::controller
