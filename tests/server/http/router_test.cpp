/*
 * Checks how a Router picks the handler for a request and what its layers see, without any
 * network. Each test builds a router, usually from sample(), and passes requests through call(),
 * which runs the handling coroutine to its end and returns the response. The layer tests wrap the
 * same routes and record the order in which control goes inward and comes back. Two further tests
 * cover the header list and the parsing of the content length, which requests rely on.
 */
#include "server/http/router.hpp"
#include "tests/server/http/test_body.hpp"

#include <gtest/gtest.h>

namespace fontdock::http {
namespace {

using testing::run;

// The coroutine reads `text` through the lambda object, so the handler must stay alive until its
// coroutine has ended.
Handler answer(std::string text) {
  return [text](Request&) -> awaitable<Response> { co_return Response::text(200, text, "text/plain"); };
}

Router sample() {
  Router r;
  // "/c" is registered twice; the second call adds a method to the path instead of replacing the
  // first.
  r.get("/a", answer("get a")).post("/b", answer("post b")).get("/c", answer("get c")).post("/c", answer("post c"));
  r.fallback([](Request&) -> awaitable<Response> { co_return Response::text(404, "none", "text/plain"); });
  return r;
}

Response call(const Router& r, std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  // The handler gets `req` by reference; that works because run() returns only once the coroutine
  // is done.
  return run(r.handle(req));
}

TEST(Router, MatchesPathAndMethodExactly) {
  struct Case {
    std::string method, path;
    unsigned status;
    std::string body, allow;
  };
  // A GET route also answers HEAD, with the body still in the response at this level, and so HEAD
  // appears in `allow`. A known path with a wrong method gives 405 and an empty body; an unknown
  // path goes to the fallback, and a trailing slash or a capital letter makes it unknown.
  const std::vector<Case> cases = {
      {"GET", "/a", 200, "get a", ""},
      {"HEAD", "/a", 200, "get a", ""},
      {"POST", "/a", 405, "", "GET,HEAD"},
      {"DELETE", "/a", 405, "", "GET,HEAD"},
      {"GET", "/b", 405, "", "POST"},
      {"POST", "/b", 200, "post b", ""},
      {"POST", "/c", 200, "post c", ""},
      {"PUT", "/c", 405, "", "GET,HEAD,POST"},
      {"GET", "/a/", 404, "none", ""},
      {"GET", "/A", 404, "none", ""},
      {"GET", "/", 404, "none", ""},
  };
  auto r = sample();
  for (const auto& c : cases) {
    auto res = call(r, c.method, c.path);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(std::get<std::string>(res.body), c.body) << c.method << " " << c.path;
    EXPECT_EQ(res.headers.get("allow").value_or(""), c.allow) << c.method << " " << c.path;
  }
}

TEST(Router, LayersWrapRoutesFallbackAndMethodErrorsInOrder) {
  auto r = sample();
  std::vector<std::string> trace;
  // Each layer writes one mark before it calls inward and one after, so the trace shows the
  // nesting. The header is added with add(), not set(), so the marks of both layers survive and
  // can be counted.
  auto mark = [&trace](std::string name) {
    return [&trace, name](Request& req, Handler next) -> awaitable<Response> {
      trace.push_back(name + ">");
      auto res = co_await next(req);
      trace.push_back("<" + name);
      res.headers.add("x-layers", name);
      co_return res;
    };
  };
  // The layer added first is the outermost: it sees the request first and the response last.
  r.layer(mark("outer")).layer(mark("inner"));
  // One request each for a route, the fallback and a 405, since the layers must wrap all three.
  for (auto [method, path] : {std::pair{"GET", "/a"}, {"GET", "/zzz"}, {"POST", "/a"}}) {
    trace.clear();
    auto res = call(r, method, path);
    EXPECT_EQ(trace, (std::vector<std::string>{"outer>", "inner>", "<inner", "<outer"})) << path;
    auto layers = std::count_if(res.headers.fields().begin(), res.headers.fields().end(),
                                [](const auto& f) { return f.first == "x-layers"; });
    EXPECT_EQ(layers, 2) << path;
  }
}

TEST(Router, ALayerMayAnswerWithoutCallingInward) {
  auto r = sample();
  bool reached = false;
  // The layer is added before the route and still applies to it, so the order of layer() and get()
  // does not matter here.
  r.layer([](Request&, const Handler&) -> awaitable<Response> { co_return Response::empty(403); });
  r.get("/seen", [&](Request&) -> awaitable<Response> {
    reached = true;
    co_return Response::empty(200);
  });
  EXPECT_EQ(call(r, "GET", "/seen").status, 403u);
  EXPECT_FALSE(reached);
}

TEST(Headers, NamesCompareWithoutCaseAndSetReplacesAll) {
  Headers h;
  h.add("Vary", "a");
  h.add("vary", "b");
  h.add("Content-Type", "x");
  // With two fields of the same name, get() returns the first one added.
  EXPECT_EQ(h.get("VARY"), "a");
  h.set("vary", "c");
  // set() put one field in place of both "vary" entries, so the three fields became two.
  EXPECT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.get("Vary"), "c");
  h.remove("content-type");
  EXPECT_FALSE(h.has("content-type"));
}

TEST(Request, ContentLengthOnlyWhenDecimal) {
  // The whole value must be digits: "12x" is not read as 12, and an empty or signed value counts
  // as no length at all.
  for (auto [value, want] : std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
           {"0", 0}, {"104857601", 104857601}, {"", std::nullopt}, {"12x", std::nullopt}, {"-1", std::nullopt}}) {
    Request req;
    req.headers.set("content-length", value);
    EXPECT_EQ(req.content_length(), want) << value;
  }
}

}  // namespace
}  // namespace fontdock::http
