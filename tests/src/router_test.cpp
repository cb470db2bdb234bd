// Routes, cross-origin policy, host check and body limit, over both servers.
#include "tests/src/service.hpp"

namespace fontdock::e2e {
namespace {

constexpr const char* kAllowed = "https://app.vellox.design";

class Routes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new Service;
    service_->start();
  }
  static void TearDownTestSuite() { delete service_; }
  static Service& s() { return *service_; }
  static Service* service_;
};
Service* Routes::service_ = nullptr;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The four ways in: curl options, base URL and the status line's protocol.
struct Transport {
  std::string options, base, protocol;
};
std::vector<Transport> transports(const Service& s) {
  return {{"", s.http(), "HTTP/1.1 "},
          {"--http2-prior-knowledge ", s.http(), "HTTP/2 "},
          {"-k --http1.1 ", s.https(), "HTTP/1.1 "},
          {"-k ", s.https(), "HTTP/2 "}};
}

TEST_F(Routes, PathsMatchExactlyAndMethodsAreChecked) {
  struct Case {
    std::string method, path, status, allow, body;
  };
  const std::vector<Case> cases = {
      {"GET", "/current-version", "200", "", ""},
      {"GET", "/local-fonts", "200", "", "[]"},
      {"GET", "/cache-fonts", "200", "", "[]"},
      {"GET", "/ziyou-fonts", "200", "", R"({"data":{"fonts":[]}})"},
      {"GET", "/ifonts-fonts", "200", "", R"({"data":{"fonts":[]}})"},
      {"GET", "/get-white-list?x=1", "200", "", R"({"whiteList":[]})"},
      {"GET", "/local-fonts/", "404", "", "Error 404, nothing to see here"},
      {"GET", "/LOCAL-FONTS", "404", "", "Error 404, nothing to see here"},
      {"GET", "/", "404", "", "Error 404, nothing to see here"},
      {"DELETE", "/nowhere", "404", "", "Error 404, nothing to see here"},
      {"POST", "/local-fonts", "405", "GET,HEAD", ""},
      {"PUT", "/settings", "405", "GET,HEAD", ""},
      {"GET", "/upload-font", "405", "POST", ""},
      {"GET", "/make-settings", "405", "POST", ""},
  };
  for (const auto& c : cases) {
    for (const auto& t : transports(s())) {
      auto r = s().curl(t.options + "-X " + c.method + " " + quote(t.base + c.path));
      EXPECT_TRUE(r.starts_with(t.protocol + c.status)) << c.method << c.path << "\n" << r;
      if (!c.allow.empty()) {
        EXPECT_TRUE(has(r, "allow: " + c.allow + "\r\n")) << r;
      }
      if (!c.body.empty()) {
        EXPECT_TRUE(r.ends_with("\r\n\r\n" + c.body)) << r;
      }
      if (c.status == "404") {
        EXPECT_TRUE(has(r, "content-type: text/plain; charset=utf-8")) << r;
      }
    }
  }
}

TEST_F(Routes, HeadAnswersLikeGetWithoutBody) {
  for (const auto& t : transports(s())) {
    auto r = s().curl(t.options + "-I " + t.base + "/current-version");
    EXPECT_TRUE(r.starts_with(t.protocol + "200")) << r;
    EXPECT_TRUE(has(r, "content-type: application/json")) << r;
    EXPECT_TRUE(has(r, "content-length: 35")) << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\n")) << r;
  }
}

TEST_F(Routes, EveryRequestIsLoggedWithItsTarget) {
  s().code(s().http("/nowhere?a=b%20c"));
  s().code("-X OPTIONS " + s().http("/upload-font"));
  auto log = s().log();
  EXPECT_TRUE(has(log, "INFO vellox_service_core::server::controller: url: /nowhere?a=b%20c\n")) << log;
  EXPECT_TRUE(has(log, "url: /upload-font\n")) << log;
  // HTTP/2 requests are logged with scheme and authority.
  s().code("--http2-prior-knowledge " + s().http("/nowhere?h2c"));
  s().code("-k " + s().https("/nowhere?h2"));
  log = s().log();
  EXPECT_TRUE(has(log, "INFO vellox_service_core::server::controller: url: " + s().http("/nowhere?h2c") + "\n")) << log;
  EXPECT_TRUE(has(log, "INFO vellox_service_core::server::controller: url: " + s().https("/nowhere?h2") + "\n")) << log;
}

TEST_F(Routes, PreflightsAreAnsweredForAnyPath) {
  for (const auto& path : {"/anything", "/upload-font", "/current-version"}) {
    auto r = s().curl("-X OPTIONS -H 'Origin: " + std::string(kAllowed) +
                      "' -H 'Access-Control-Request-Private-Network: true' -H 'Access-Control-Request-Method: POST' " +
                      s().http(path));
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200")) << r;
    for (std::string h : {"access-control-allow-origin: " + std::string(kAllowed),
                          std::string("access-control-allow-private-network: true"),
                          std::string("access-control-allow-methods: *"), std::string("access-control-allow-headers: *"),
                          std::string("vary: origin, access-control-request-method, access-control-request-headers"),
                          std::string("content-length: 0")})
      EXPECT_TRUE(has(r, h + "\r\n")) << h << "\n" << r;
    EXPECT_FALSE(has(r, "access-control-allow-credentials")) << r;
    EXPECT_FALSE(has(r, "access-control-max-age")) << r;
  }
  // Without an Origin: still 200, no allowed origin.
  auto r = s().curl("-X OPTIONS " + s().http("/x"));
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200")) << r;
  EXPECT_FALSE(has(r, "access-control-allow-origin")) << r;
}

TEST_F(Routes, AnswersCarryTheCrossOriginHeaders) {
  auto r = s().curl("-H 'Origin: " + std::string(kAllowed) + "' " + s().http("/current-version"));
  for (std::string h : {"access-control-allow-origin: " + std::string(kAllowed),
                        std::string("access-control-allow-private-network: true"),
                        std::string("access-control-allow-headers: Origin, X-Requested-With, Content-Type, Accept"),
                        std::string("access-control-expose-headers: *"),
                        std::string("vary: origin, access-control-request-method, access-control-request-headers")})
    EXPECT_TRUE(has(r, h + "\r\n")) << h << "\n" << r;
  // Handler errors get them too; no Origin means no allowed origin.
  r = s().curl(s().http("/nowhere"));
  EXPECT_TRUE(has(r, "access-control-allow-private-network: true")) << r;
  EXPECT_FALSE(has(r, "access-control-allow-origin")) << r;
}

TEST_F(Routes, ForeignOriginsAndHostsAreRefused) {
  struct Case {
    std::string headers, status;
  };
  const auto port = std::to_string(s().http_port);
  const std::vector<Case> cases = {
      {"-H 'Origin: https://evil.example'", "403"},
      {"-H 'Origin: null'", "403"},
      {"-H 'Origin: https://app.vellox.design/'", "403"},  // compared byte for byte
      {"-H 'Origin: HTTPS://APP.VELLOX.DESIGN'", "403"},
      {"-H 'Origin: http://127.0.0.1:" + port + "'", "200"},  // the service's own page
      {"-H 'Origin: http://localhost:" + port + "' -H 'Host: localhost:" + port + "'", "200"},
      {"-H 'Origin: http://localhost:" + port + "'", "403"},  // own only when it names the Host
      {"-H 'Host: evil.example'", "403"},                     // DNS rebinding
      {"-H 'Host: evil.example:" + port + "'", "403"},
      {"-H 'Host: 127.0.0.2'", "403"},
      {"-H 'Host:'", "403"},
      {"-H 'Host: localhost'", "200"},
      {"-H 'Host: LocalHost:1'", "200"},
      {"-H 'Host: [::1]:" + port + "'", "200"},
      {"-H 'Host: fontdock.test:" + port + "'", "200"},  // the certificate's name
      {"-H 'Host: 127.0.0.1:x'", "403"},
  };
  // Over HTTP/2 curl sends the Host header as the request's authority.
  const auto all = transports(s());
  for (const auto& c : cases) {
    for (const auto& t : {all[0], all[1]}) {
      for (const auto& method : {"GET", "OPTIONS"}) {
        auto r = s().curl(t.options + "-X " + method + " " + c.headers + " " + t.base + "/current-version");
        if (t.protocol == "HTTP/2 " && c.headers == "-H 'Host:'") {
          EXPECT_EQ(r, "") << "an HTTP/2 request without authority is malformed and reset";
          continue;
        }
        EXPECT_TRUE(r.starts_with(t.protocol + c.status)) << t.options << c.headers << " " << method << "\n" << r;
        if (c.status == "403") {
          EXPECT_FALSE(has(r, "access-control-")) << r;
          EXPECT_TRUE(r.ends_with("\r\n\r\n")) << r;
        }
      }
    }
  }
}

TEST_F(Routes, DeclaredBodyOverTheLimitIsRefusedBeforeRouting) {
  for (const auto& path : {"/upload-font", "/nowhere", "/make-settings"}) {
    auto r = s().curl("-X POST -H 'Content-Length: 104857601' -H 'Origin: " + std::string(kAllowed) + "' --max-time 5 " +
                      s().http(path));
    EXPECT_TRUE(r.starts_with("HTTP/1.1 413")) << path << "\n" << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\nlength limit exceeded")) << r;
    EXPECT_TRUE(has(r, "content-type: text/plain; charset=utf-8")) << r;
    EXPECT_FALSE(has(r, "access-control-")) << r;
    EXPECT_TRUE(has(s().log(), std::string("url: ") + path + "\n"));
  }
  // Exactly the limit passes on to the route.
  auto r = s().curl("-X POST -H 'Content-Length: 104857600' -H 'Expect: 100-continue' --max-time 5 " +
                    s().http("/make-settings"));
  EXPECT_TRUE(r.starts_with("HTTP/1.1 400")) << r;
}

TEST(BodyLimit, ComesFromTheConfigurationAndBoundsStreamedBodies) {
  struct Case {
    std::string config;
    std::uint64_t limit;
  };
  const std::string fields = R"("cache_version":"1","custom_paths":[],"font_cache_count":20,"font_cache_size":1073741824)";
  const std::vector<Case> cases = {
      {"{" + fields + R"(,"upload_limit_size":1024})", 1024},
      {"[\"1\",[],20,1073741824,1024]", 1024},                 // array form
      {"{" + fields + "}", 104857600},                          // a missing key: all defaults
      {"{" + fields + R"(,"upload_limit_size":-1})", 104857600},
  };
  for (const auto& c : cases) {
    Service s;
    write_file(s.root() / "fontsInfo/config.json", c.config);
    s.start();
    auto over = std::to_string(c.limit + 1), at = std::to_string(c.limit);
    EXPECT_EQ(s.code("-X POST -H 'Content-Length: " + over + "' --max-time 5 " + s.http("/make-settings")), "413") << c.config;
    EXPECT_EQ(s.code("-X POST -H 'Content-Length: " + at + "' -H 'Expect: 100-continue' --max-time 5 " + s.http("/make-settings")),
              "400")
        << c.config;
    EXPECT_EQ(read_file(s.root() / "fontsInfo/config.json"), c.config);
    if (c.limit != 1024) continue;
    // A chunked body has no declared length: it is cut off while being read,
    // which ends the form before its "hosts" part is complete.
    auto value = s.root() / "value";
    write_file(value, "https://j.example\n" + std::string(2000, 'x'));
    auto r = sh("curl -s -H 'Transfer-Encoding: chunked' -F " + quote("hosts=<" + value.string()) + " " + s.http("/make-settings"));
    EXPECT_EQ(r.out, R"({"hosts":""})");
    EXPECT_EQ(sh("curl -s " + s.http("/get-white-list")).out, R"({"whiteList":[]})");
  }
}

}  // namespace
}  // namespace fontdock::e2e
