#include "server/controller/mod.hpp"

#include "server/context/mod.hpp"
#include "server/controller/cache_fonts.hpp"
#include "server/controller/font_file.hpp"
#include "server/controller/ifonts_fonts.hpp"
#include "server/controller/local_fonts.hpp"
#include "server/controller/setting.hpp"
#include "server/controller/upload_fonts.hpp"
#include "server/controller/ziyou_fonts.hpp"
#include "server/http/host_check.hpp"
#include "server/utils/logging.hpp"

#include <optional>

namespace fontdock::controller {
namespace {

constexpr std::string_view kTarget = "vellox_service_core::server::controller";
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view kAllowHeaders = "Origin, X-Requested-With, Content-Type, Accept";

// The body as the handler sees it: at most `bound` bytes, then "length limit exceeded".
class LimitedBody final : public http::BodySource {
 public:
  LimitedBody(std::unique_ptr<http::BodySource> inner, std::uint64_t bound)
      : inner_(std::move(inner)), bound_(bound) {}

  awaitable<std::size_t> read_some(std::span<char> out) override {
    std::size_t n = co_await inner_->read_some(within(out));
    co_return counted(n);
  }
  std::size_t read_ready(std::span<char> out) override { return counted(inner_->read_ready(within(out))); }
  awaitable<bool> wait_ready() override { return inner_->wait_ready(); }
  bool client_gone() const override { return inner_->client_gone(); }

 private:
  // Asks for one byte past the bound, so that a longer body shows itself.
  std::span<char> within(std::span<char> out) const {
    return bound_ - used_ < out.size() ? out.first(static_cast<std::size_t>(bound_ - used_ + 1)) : out;
  }
  std::size_t counted(std::size_t n) {
    used_ += n;
    if (used_ > bound_) throw http::BodyError(std::string(http::kLengthLimitExceeded));
    return n;
  }

  std::unique_ptr<http::BodySource> inner_;
  std::uint64_t bound_;
  std::uint64_t used_ = 0;
};

// The value of Access-Control-Allow-Origin for this request, if its origin is allowed.
struct OriginCheck {
  bool refused = false;
  std::optional<std::string> allow_origin;
};

awaitable<OriginCheck> check_origin(const Request& req) {
  OriginCheck out;
  auto origin = req.headers.get("origin");
  if (!origin) co_return out;
  bool allowed = false;
  if (req.context) {
    auto list = co_await req.context->white_list->read();
    allowed = list->hosts.contains(std::string(*origin));
  }
  if (allowed) {
    out.allow_origin = std::string(*origin);
    co_return out;
  }
  auto sep = origin->find("://");
  bool own = sep != std::string_view::npos && origin->substr(sep + 3) == req.authority;
  out.refused = !own;
  co_return out;
}

// The headers that the cross-origin layer writes into an answer that passed it.
void set_origin_headers(Response& res, const std::optional<std::string>& allow_origin) {
  if (allow_origin)
    res.headers.set("access-control-allow-origin", *allow_origin);
  else
    res.headers.remove("access-control-allow-origin");
  res.headers.set("vary", kVary);
  res.headers.set("access-control-expose-headers", "*");
}

// The headers that add_cors_headers writes.
void set_answer_headers(Response& res) {
  res.headers.set("access-control-allow-private-network", "true");
  res.headers.set("access-control-allow-headers", kAllowHeaders);
}

// A refusal made before the cross-origin layer: a page of an allowed origin
// gets the headers of a route's answer, so that it can read why.
awaitable<Response> refusal(const Request& req, Response res) {
  auto check = co_await check_origin(req);
  if (check.allow_origin) {
    set_origin_headers(res, check.allow_origin);
    set_answer_headers(res);
  }
  co_return res;
}

}  // namespace

awaitable<Response> current_version(Request&) {
  co_return Response::json(R"({"fontdock":true,"version":"1.0.5"})");
}

awaitable<Response> handler_404(Request&) {
  co_return Response::text(404, "Error 404, nothing to see here", "text/plain; charset=utf-8");
}

// The layers that only look at the request are not coroutines: they hand on
// what the next step returns, and keep no frame while the request runs.
awaitable<Response> log_request(Request& req, http::Handler next) {
  log_info(kTarget, "url: {}", req.target);
  return next(req);
}

awaitable<Response> host_check_layer(Request& req, http::Handler next) {
  // Only loopback names may reach the service (DNS rebinding), whatever the
  // request would get otherwise.
  if (!http::is_loopback_authority(req.authority)) return refusal(req, Response::empty(403));
  return next(req);
}

http::Middleware body_limit_layer(std::uint64_t limit) {
  return [limit](Request& req, http::Handler next) -> awaitable<Response> {
    auto declared = req.content_length();
    if (declared && *declared > limit)
      return refusal(req, Response::text(413, std::string(http::kLengthLimitExceeded), "text/plain; charset=utf-8"));
    if (req.body) {
      std::uint64_t bound = declared ? std::min(*declared, limit) : limit;
      req.body = std::make_unique<LimitedBody>(std::move(req.body), bound);
    }
    return next(req);
  };
}

awaitable<Response> cors_layer(Request& req, http::Handler next) {
  auto check = co_await check_origin(req);
  if (check.refused) co_return Response::empty(403);

  if (req.method == "OPTIONS") {
    Response res = Response::empty(200);
    if (check.allow_origin) res.headers.set("access-control-allow-origin", *check.allow_origin);
    res.headers.set("vary", kVary);
    res.headers.set("access-control-allow-methods", "*");
    res.headers.set("access-control-allow-headers", "*");
    res.headers.set("access-control-allow-private-network", "true");
    co_return res;
  }

  Response res = co_await next(req);
  set_origin_headers(res, check.allow_origin);
  co_return res;
}

awaitable<Response> add_cors_headers(Request& req, http::Handler next) {
  Response res = co_await next(req);
  // The cross-origin layer outside sets the allowed origin by the same rule.
  set_answer_headers(res);
  co_return res;
}

http::Router create_router(std::uint64_t body_limit) {
  http::Router router;
  router.get("/current-version", current_version)
      .get("/local-fonts", local_fonts_entry)
      .get("/font-file", get_file)
      .post("/upload-font", upload_fonts)
      .get("/cache-fonts", cache_fonts)
      .get("/ziyou-fonts", ziyou_fonts_entry)
      .get("/ifonts-fonts", ifonts_fonts_entry)
      .get("/settings", settings_page)
      .post("/make-settings", make_settings)
      .get("/get-white-list", get_white_list)
      .post("/remove-host", remove_host)
      .fallback(handler_404);
  router.layer(log_request)
      .layer(host_check_layer)
      .layer(body_limit_layer(body_limit))
      .layer(cors_layer)
      .layer(add_cors_headers);
  return router;
}

}  // namespace fontdock::controller
