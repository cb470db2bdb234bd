#include "server/http/router.hpp"

namespace fontdock::http {

Router& Router::route(std::string method, std::string path, Handler h) {
  routes_[std::move(path)].emplace_back(std::move(method), std::move(h));
  return *this;
}

Router& Router::fallback(Handler h) {
  fallback_ = std::move(h);
  return *this;
}

Router& Router::layer(Middleware m) {
  layers_.push_back(std::move(m));
  return *this;
}

Router& Router::with_context(std::shared_ptr<context::Context> ctx) {
  context_ = std::move(ctx);
  return *this;
}

awaitable<Response> Router::handle(Request& req) const {
  if (context_) req.context = context_;
  co_return co_await run(req, 0);
}

awaitable<Response> Router::run(Request& req, std::size_t i) const {
  if (i == layers_.size()) co_return co_await dispatch(req);
  Handler next = [this, i](Request& r) { return run(r, i + 1); };
  co_return co_await layers_[i](req, next);
}

awaitable<Response> Router::dispatch(Request& req) const {
  auto it = routes_.find(req.path);
  if (it == routes_.end()) {
    if (fallback_) co_return co_await fallback_(req);
    co_return Response::empty(404);
  }
  const auto& methods = it->second;
  for (const auto& [m, h] : methods)
    if (m == req.method || (m == "GET" && req.method == "HEAD")) co_return co_await h(req);

  std::string allow;
  for (const auto& [m, h] : methods) {
    if (!allow.empty()) allow += ',';
    allow += m;
    if (m == "GET") allow += ",HEAD";
  }
  Response r = Response::empty(405);
  r.headers.set("allow", allow);
  co_return r;
}

}  // namespace fontdock::http
