// Routes, cross-origin policy, host check and body limit, over both servers.
#include "tests/server/utils/test_env.hpp"
#include "tests/src/headless_chromium.hpp"
#include "tests/src/service.hpp"

#include <regex>

namespace fontdock::e2e {
namespace {

// The origin that stands for an allowed page in most of these tests. It is accepted although the
// white list reads empty in the route cases below, so it needs no configuration entry. Spelling
// matters: a trailing slash or upper-case letters turn it into a refused origin.
constexpr const char* kAllowed = "https://app.vellox.design";

// One service serves the whole suite, so its log and settings carry over from test to test. A test
// here must not add fonts or white-list entries, because the route cases expect those lists to be
// empty. Tests that need a configuration of their own start a separate Service instead.
class Routes : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, and the matching teardown deletes the service
  // after the last one.
  static void SetUpTestSuite() {
    service_ = new Service;
    service_->start();
  }
  static void TearDownTestSuite() { delete service_; }
  static Service& s() { return *service_; }
  static Service* service_;
};
Service* Routes::service_ = nullptr;

// The search is case-sensitive, so every header check below also demands lower-case field names,
// over HTTP/1.1 as well. Callers append "\r\n" where the value must end there.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The four ways in: curl options, base URL and the status line's protocol.
struct Transport {
  // The pieces are joined without separators: options end with a space, base takes a path that
  // starts with a slash, and protocol ends with a space so that a status can follow, as in "HTTP/2
  // " + "404".
  std::string options, base, protocol;
};
// The order counts: the origin and host test picks entries 0 and 1 as the two that use the plain
// HTTP port. The last entry names no version, so curl settles on HTTP/2 during the TLS handshake;
// -k accepts the test certificate.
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
  // An empty allow or body means "not checked", not "must be empty". The query plays no part in
  // matching, while a trailing slash or other letter case misses the route. DELETE on an unknown
  // path gives 404 rather than 405, so the path is decided before the method.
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
        // The line end makes the match exact: an expected "GET" would not pass for "GET,HEAD".
        EXPECT_TRUE(has(r, "allow: " + c.allow + "\r\n")) << r;
      }
      if (!c.body.empty()) {
        // The blank line that ends the header is part of the comparison, so this checks the whole
        // body and not just its tail.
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
    // This is the length of {"fontdock":true,"version":"1.0.5"}, the body a GET would send. A
    // version with one more character, such as 1.0.10, makes it 36.
    EXPECT_TRUE(has(r, "content-length: 35")) << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\n")) << r;
  }
}

TEST_F(Routes, EveryRequestIsLoggedWithItsTarget) {
  // The targets used in this test are distinct because the log is shared with the other tests of
  // the suite. The escaped space must reach the log as %20, not decoded.
  s().code(s().http("/nowhere?a=b%20c"));
  s().code("-X OPTIONS " + s().http("/upload-font"));
  auto log = s().log();
  EXPECT_TRUE(has(log, "INFO vellox_service_core::server::controller: url: /nowhere?a=b%20c\n")) << log;
  EXPECT_TRUE(has(log, "url: /upload-font\n")) << log;
  // HTTP/2 requests are logged with scheme and authority.
  s().code("--http2-prior-knowledge " + s().http("/nowhere?h2c"));
  // Without --http1.1 curl speaks HTTP/2 here. Over HTTP/1.1 the request would carry the path
  // alone, and the full URL expected below would not be logged.
  s().code("-k " + s().https("/nowhere?h2"));
  // Read again, since the first reading was taken before the two HTTP/2 requests.
  log = s().log();
  EXPECT_TRUE(has(log, "INFO vellox_service_core::server::controller: url: " + s().http("/nowhere?h2c") + "\n")) << log;
  EXPECT_TRUE(has(log, "INFO vellox_service_core::server::controller: url: " + s().https("/nowhere?h2") + "\n")) << log;
}

TEST_F(Routes, PreflightsAreAnsweredForAnyPath) {
  // One path has no route, one takes POST and one takes only GET and HEAD. All get the same 200,
  // so a preflight is answered without looking at the routes.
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
    // The wildcards above count as wildcards in browsers only for requests without credentials,
    // which fits an answer that does not allow credentials.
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
  // Unlike a preflight's answer, an ordinary one lists the allowed headers by name and adds the
  // expose-headers field.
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
    // Only the two plain HTTP transports, because the cases are built with the HTTP port.
    for (const auto& t : {all[0], all[1]}) {
      for (const auto& method : {"GET", "OPTIONS"}) {
        auto r = s().curl(t.options + "-X " + method + " " + c.headers + " " + t.base + "/current-version");
        // "Host:" with no value makes curl leave the header out. HTTP/1.1 then still gets a 403,
        // whereas over HTTP/2 no answer arrives at all.
        if (t.protocol == "HTTP/2 " && c.headers == "-H 'Host:'") {
          EXPECT_EQ(r, "") << "an HTTP/2 request without authority is malformed and reset";
          continue;
        }
        EXPECT_TRUE(r.starts_with(t.protocol + c.status)) << t.options << c.headers << " " << method << "\n" << r;
        if (c.status == "403") {
          // None of these refusals comes with cross-origin headers, and the body is empty. OPTIONS
          // is included, so the checks run before the preflight answer.
          EXPECT_FALSE(has(r, "access-control-")) << r;
          EXPECT_TRUE(r.ends_with("\r\n\r\n")) << r;
        }
      }
    }
  }
}

TEST_F(Routes, DeclaredBodyOverTheLimitIsRefusedBeforeRouting) {
  for (const auto& path : {"/upload-font", "/nowhere", "/make-settings"}) {
    // The limit is 100 * 1024 * 1024 = 104857600 bytes, and this declares one more. No body
    // follows, so the refusal has to come from the declared length alone; --max-time ends the call
    // if the service waits for the bytes instead.
    auto r = s().curl("-X POST -H 'Content-Length: 104857601' -H 'Origin: " + std::string(kAllowed) + "' --max-time 5 " +
                      s().http(path));
    // /nowhere gets 413 too and not 404, which shows that the limit comes before the route. The
    // request is logged all the same.
    EXPECT_TRUE(r.starts_with("HTTP/1.1 413")) << path << "\n" << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\nlength limit exceeded")) << r;
    EXPECT_TRUE(has(r, "content-type: text/plain; charset=utf-8")) << r;
    EXPECT_TRUE(has(r, "access-control-allow-origin: " + std::string(kAllowed) + "\r\n")) << r;
    EXPECT_TRUE(has(s().log(), std::string("url: ") + path + "\n"));
  }
  // Exactly the limit passes on to the route.
  auto r = s().curl("-X POST -H 'Content-Length: 104857600' -H 'Expect: 100-continue' --max-time 5 " +
                    s().http("/make-settings"));
  EXPECT_TRUE(r.starts_with("HTTP/1.1 400")) << r;
}

// What a page of an allowed origin needs to read an answer, refusals included.
const std::vector<std::string> kAnswerHeaders = {
    "access-control-allow-origin: " + std::string(kAllowed),
    "access-control-allow-private-network: true",
    "access-control-allow-headers: Origin, X-Requested-With, Content-Type, Accept",
    "access-control-expose-headers: *",
    "vary: origin, access-control-request-method, access-control-request-headers",
};

// The configuration with this request-body limit.
std::string config_with_limit(std::uint64_t limit) {
  // The other keys must stay: a configuration with a missing key falls back to the defaults as a
  // whole, and the limit given here would be lost.
  return R"({"cache_version":"1","custom_paths":[],"font_cache_count":20,"font_cache_size":1073741824,)"
         R"("upload_limit_size":)" + std::to_string(limit) + "}";
}

// The answer's status and header fields as nghttp receives them over HTTP/2,
// one "name: value" line each (":status: 413" first).
std::string nghttp_answer(const std::string& options, const std::string& url) {
  // With -v nghttp prints a received field as "... recv (stream_id=13) :status: 413". The text
  // after ") " is kept and "\r\n" added, so the same header checks work as on curl's output.
  // Without an answer the result is empty.
  std::istringstream out(sh("nghttp -v -n " + options + " " + quote(url) + " 2>&1").out);
  std::string fields;
  for (std::string line; std::getline(out, line);)
    if (auto at = line.find(" recv (stream_id="); at != std::string::npos)
      fields += line.substr(line.find(") ", at) + 2) + "\r\n";
  return fields;
}

TEST(Refusals, OfAnAllowedOriginCarryTheCrossOriginHeaders) {
  Service s;
  // Written before start() so that the service comes up with the small limit; the 4096-byte body
  // below is then four times too large.
  write_file(s.root() / "fontsInfo/config.json", config_with_limit(1024));
  const auto body = s.root() / "body";
  write_file(body, std::string(4096, 'x'));
  s.start();
  const std::string allowed = std::string(" -H 'Origin: ") + kAllowed + "'";
  const std::string foreign = " -H 'Origin: https://evil.example'";
  for (const auto& path : {"/upload-font", "/nowhere"}) {
    // Not a loopback name, over HTTP/1.1 and HTTP/2.
    for (const auto& t : transports(s)) {
      for (const auto& method : {"GET", "POST", "OPTIONS"}) {
        const std::string request = t.options + "-X " + method + " -H 'Host: evil.example' ";
        // The host is refused whatever the origin. The origin only decides whether the 403 carries
        // the headers that let a page read it, and this holds for unknown paths and OPTIONS as
        // well.
        auto r = s.curl(request + allowed + " " + t.base + path);
        EXPECT_TRUE(r.starts_with(t.protocol + "403")) << request << path << "\n" << r;
        for (const auto& h : kAnswerHeaders) EXPECT_TRUE(has(r, h + "\r\n")) << h << "\n" << request << "\n" << r;
        // Without an Origin, or from another site: none.
        for (const auto& origin : {std::string(), foreign}) {
          r = s.curl(request + origin + " " + t.base + path);
          EXPECT_TRUE(r.starts_with(t.protocol + "403")) << request << origin << path << "\n" << r;
          EXPECT_FALSE(has(r, "access-control-")) << r;
        }
      }
    }
    // A body over the limit. curl 7.88 may drop an HTTP/2 answer that comes
    // while it still sends (then a reset with NO_ERROR follows): nghttp reads it.
    const std::string upload = "--data-binary @" + quote(body.string());
    // The second entry carries -k in front of its URL, so appending the path still gives a valid
    // pair of option and address.
    for (const auto& base : {s.http(), "-k " + s.https()}) {
      auto r = s.curl("--http1.1 " + upload + allowed + " " + base + path);
      EXPECT_TRUE(r.starts_with("HTTP/1.1 413")) << base << path << "\n" << r;
      for (const auto& h : kAnswerHeaders) EXPECT_TRUE(has(r, h + "\r\n")) << h << "\n" << base << "\n" << r;
      for (const auto& origin : {std::string(), foreign}) {
        r = s.curl("--http1.1 " + upload + origin + " " + base + path);
        EXPECT_TRUE(r.starts_with("HTTP/1.1 413")) << r;
        EXPECT_FALSE(has(r, "access-control-")) << r;
      }
    }
    const std::string h2_upload = "-d " + quote(body.string());
    for (const auto& url : {s.http(path), s.https(path)}) {
      auto r = nghttp_answer(h2_upload + " -H 'origin: " + kAllowed + "'", url);
      EXPECT_TRUE(r.starts_with(":status: 413\r\n")) << url << "\n" << r;
      for (const auto& h : kAnswerHeaders) EXPECT_TRUE(has(r, h + "\r\n")) << h << "\n" << url << "\n" << r;
      for (const auto& origin : {std::string(), std::string(" -H 'origin: https://evil.example'")}) {
        r = nghttp_answer(h2_upload + origin, url);
        EXPECT_TRUE(r.starts_with(":status: 413\r\n")) << url << "\n" << r;
        EXPECT_FALSE(has(r, "access-control-")) << r;
      }
    }
  }
}

// A page reads the refusal of an upload that is too large, over HTTP/1.1 and HTTP/2.
TEST(BodyLimit, APageOfAnAllowedOriginReadsTheRefusalOfALargeUpload) {
  Service s;
  // The limit lies between the two uploads of the script: 1024 bytes of font plus the form's own
  // parts fit into 65536, and 1 << 20 = 1048576 bytes do not.
  write_file(s.root() / "fontsInfo/config.json", config_with_limit(65536));
  s.start();
  // Each page's origin is the other server's: its fetches are cross-origin.
  const auto page_origin = [](const std::string& url) { return url.substr(0, url.find('/', 8)); };
  auto f = s.root() / "origins";
  // The browser sets the Origin header from the page it has open, so the service's two origins
  // must be on the white list, one per line.
  write_file(f, page_origin(s.http("/")) + "\n" + page_origin(s.https("/")));
  // With "<" curl sends the file's content as the field's value, which keeps the line break
  // between the two origins.
  auto added = sh("curl -s -F " + quote("hosts=<" + f.string()) + " " + s.http("/make-settings")).out;
  ASSERT_TRUE(added.starts_with("{\"whiteList\"")) << added;

  fontdock::testing::TempDir dir;
  HeadlessChromium browser(dir.path());
  struct Case {
    std::string page, upload, protocol;
  };
  // Each page comes from one server and uploads to the other. The protocol only labels failure
  // messages; it is not itself checked.
  for (const auto& c : {Case{s.https("/current-version"), s.http("/upload-font"), "HTTP/1.1"},
                        Case{s.http("/current-version"), s.https("/upload-font"), "HTTP/2"}}) {
    ASSERT_TRUE(browser.open(c.page)) << browser.output();
    // Sizes below and above the limit, as an upload form sends them.
    const std::string script = R"((async () => {
      const out = [];
      for (const size of [1024, 1 << 20]) {
        const form = new FormData();
        form.append('key', 'k');
        form.append('font', new Blob([new Uint8Array(size)]), 'big.ttf');
        try {
          const r = await fetch(URL, {method: 'POST', body: form});
          out.push(r.status + ' ' + await r.text());
        } catch (e) {
          out.push(String(e));
        }
      }
      return out.join('\n');
    })())";
    // Serialized as JSON, the address becomes a quoted string literal for the script. The
    // replacement below hits every "URL" in the script, so the word may stand there only as the
    // argument of fetch.
    const auto url = boost::json::serialize(boost::json::value(c.upload));
    auto answer = browser.evaluate(std::regex_replace(script, std::regex("URL"), url), 60);
    ASSERT_TRUE(answer.is_string()) << c.protocol << browser.output();
    auto text = std::string(answer.as_string());
    // A fetch whose answer the page may not read rejects with a TypeError, which the script turns
    // into text. The small upload's status is left open; only its readability counts.
    EXPECT_FALSE(text.starts_with("TypeError")) << c.protocol << ": the page reads the small upload's answer\n" << text;
    EXPECT_TRUE(text.ends_with("\n413 length limit exceeded")) << c.protocol << "\n" << text;
  }
}

TEST(BodyLimit, ComesFromTheConfigurationAndBoundsStreamedBodies) {
  struct Case {
    std::string config;
    std::uint64_t limit;
  };
  const std::string fields = R"("cache_version":"1","custom_paths":[],"font_cache_count":20,"font_cache_size":1073741824)";
  // Either form of the configuration sets the limit. A missing key or a negative limit does not
  // read, and then the default of 104857600 applies.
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
    // For a limit of 1024, a declared 1025 gives 413, and 1024 gets through to the route, which
    // answers 400 itself.
    auto over = std::to_string(c.limit + 1), at = std::to_string(c.limit);
    EXPECT_EQ(s.code("-X POST -H 'Content-Length: " + over + "' --max-time 5 " + s.http("/make-settings")), "413") << c.config;
    EXPECT_EQ(s.code("-X POST -H 'Content-Length: " + at + "' -H 'Expect: 100-continue' --max-time 5 " + s.http("/make-settings")),
              "400")
        << c.config;
    // One that does not read is kept beside as it was.
    std::string kept = read_file(s.root() / "fontsInfo/config.json");
    for (const auto& e : fs::directory_iterator(s.root() / "fontsInfo"))
      if (e.path().filename().string().starts_with("config.json.damaged-")) kept = read_file(e.path());
    // A configuration that reads must still be in place unchanged; one that does not is looked for
    // under its config.json.damaged- name.
    EXPECT_EQ(kept, c.config);
    // The chunked case needs a body larger than the limit, which stays small only with 1024.
    if (c.limit != 1024) continue;
    // A chunked body has no declared length: it is cut off while being read,
    // which ends the form before its "hosts" part is complete.
    auto value = s.root() / "value";
    // The 18-byte first line is a valid origin within the limit, and the 2000 bytes after it go
    // beyond 1024. If the cut-off part were used, that origin would turn up in the white list,
    // which is expected to stay empty.
    write_file(value, "https://j.example\n" + std::string(2000, 'x'));
    auto r = sh("curl -s -H 'Transfer-Encoding: chunked' -F " + quote("hosts=<" + value.string()) + " " + s.http("/make-settings"));
    EXPECT_EQ(r.out, R"({"hosts":""})");
    EXPECT_EQ(sh("curl -s " + s.http("/get-white-list")).out, R"({"whiteList":[]})");
  }
}

}  // namespace
}  // namespace fontdock::e2e
