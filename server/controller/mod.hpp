#pragma once
// The router both servers serve: the route table, the 404 fallback and the
// layers every request passes (request log, body limit, cross-origin policy).
#include "server/http/router.hpp"

#include <cstdint>

namespace fontdock::controller {

using http::Request;
using http::Response;
template <class T>
using awaitable = http::awaitable<T>;

http::Router create_router(std::uint64_t body_limit);

awaitable<Response> current_version(Request& req);
awaitable<Response> handler_404(Request& req);

// The layers, outermost first (exposed for tests of the stack).
awaitable<Response> log_request(Request& req, http::Handler next);
awaitable<Response> host_check_layer(Request& req, http::Handler next);
http::Middleware body_limit_layer(std::uint64_t limit);
awaitable<Response> cors_layer(Request& req, http::Handler next);
awaitable<Response> add_cors_headers(Request& req, http::Handler next);

}  // namespace fontdock::controller
