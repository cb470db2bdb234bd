#pragma once
// Routes by exact path and method, with a stack of middleware layers around
// every route, the fallback and the method-not-allowed answer.
#include "server/http/message.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fontdock::http {

using Handler = std::function<awaitable<Response>(Request&)>;
// A layer gets the request and the rest of the stack, its own copy. A layer
// that only looks at the request before passing it on need not be a
// coroutine: it returns what `next` returns.
using Middleware = std::function<awaitable<Response>(Request&, Handler next)>;

class Router {
 public:
  // A GET route also answers HEAD.
  Router& get(std::string path, Handler h) { return route("GET", std::move(path), std::move(h)); }
  Router& post(std::string path, Handler h) { return route("POST", std::move(path), std::move(h)); }
  Router& route(std::string method, std::string path, Handler h);
  Router& fallback(Handler h);
  // Layers are added from the outermost to the innermost.
  Router& layer(Middleware m);
  // Every request handled afterwards carries this context.
  Router& with_context(std::shared_ptr<context::Context> ctx);

  awaitable<Response> handle(Request& req) const;

 private:
  awaitable<Response> run(Request& req, std::size_t layer) const;
  awaitable<Response> dispatch(Request& req) const;

  std::map<std::string, std::vector<std::pair<std::string, Handler>>, std::less<>> routes_;
  Handler fallback_;
  std::vector<Middleware> layers_;
  std::shared_ptr<context::Context> context_;
};

}  // namespace fontdock::http
