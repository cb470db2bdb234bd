#include "server/controller/upload_fonts.hpp"

#include "server/http/multipart.hpp"

namespace fontdock::controller {

// Until the upload cache is in place nothing is stored: the form is refused
// like one without a readable font.
http::awaitable<http::Response> upload_fonts(http::Request& req) {
  if (!http::form_boundary(req))
    co_return http::Response::text(400, std::string(http::kInvalidBoundary), "text/plain; charset=utf-8");
  co_return http::Response::json(R"({"code":400,"status":"failed","message":"Invalid entry; file can not null"})");
}

}  // namespace fontdock::controller
