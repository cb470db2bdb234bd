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

// None of these is a coroutine: each hands on the awaitable of the next step,
// so that a request waiting in its handler (for a slow client, say) holds no
// frame of its own for each of them.
awaitable<Response> Router::handle(Request& req) const {
  if (context_) req.context = context_;
  return run(req, 0);
}

awaitable<Response> Router::run(Request& req, std::size_t i) const {
  if (i == layers_.size()) return dispatch(req);
  return layers_[i](req, [this, i](Request& r) { return run(r, i + 1); });
}

namespace {
awaitable<Response> answer(Response res) { co_return res; }
}  // namespace

awaitable<Response> Router::dispatch(Request& req) const {
  auto it = routes_.find(req.path);
  if (it == routes_.end()) return fallback_ ? fallback_(req) : answer(Response::empty(404));
  const auto& methods = it->second;
  for (const auto& [m, h] : methods)
    if (m == req.method || (m == "GET" && req.method == "HEAD")) return h(req);

  std::string allow;
  for (const auto& [m, h] : methods) {
    if (!allow.empty()) allow += ',';
    allow += m;
    if (m == "GET") allow += ",HEAD";
  }
  Response r = Response::empty(405);
  r.headers.set("allow", allow);
  return answer(std::move(r));
}

}  // namespace fontdock::http
