// The HTTP API end to end over a real socket: the record the page receives and the
// bytes the caller gets back, for every route, query rule and failure.
#include <gtest/gtest.h>

#include <filesystem>

#include "api_cases.hpp"
#include "api_harness.hpp"
#include "service/common.hpp"
#include "service/http_server.hpp"

namespace mcpbridge::test {
namespace {

// The same text ScriptedPage::link answers with, blanks included, so a match shows the failure was
// passed on unchanged.
constexpr const char* kNoPage = R"({"success": false, "message": "no online vx canvas."})";

// Puts a real HttpServer in front of a scripted page and talks to it through call(), which returns
// only once the reply is in. The server thread reads answer, online and docId without a lock, so
// tests change them only between calls.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ServerThread calls this factory inside its constructor. The HttpServer is kept in api_ so
    // that it lives as long as the handler taken from it.
    server_ = std::make_unique<ServerThread>([this](asio::any_io_executor) {
      AuthSettings auth;
      auth.isAllowedOrigin = [](std::string_view o) { return isAllowedOrigin(o); };
      // An address other than loopback, so that OriginAndHostChecks can tell the listen address
      // being accepted from loopback being accepted.
      auth.listenIp = "192.0.2.7";
      HttpServer::Hooks hooks;
      hooks.status = [] { return std::string("{\n    \"pid\": 1\n}"); };
      // Stands in for the WebSocket endpoint: marks that the connection was handed over.
      hooks.wsPlain = [](PlainStream s, Request req, PeerInfo, std::string) -> asio::awaitable<void> {
        // The status and body are distinctive, so a test can tell this hand-over from an answer of
        // the API itself.
        Response r{http::status::bad_request, req.version()};
        r.body() = "ws endpoint\n";
        r.prepare_payload();
        co_await http::async_write(s, r, asio::use_awaitable);
      };
      // The short timeout lets the cases with a silent page end after 300 ms instead of the
      // default 120 seconds.
      api_ = std::make_unique<HttpServer>(page_.link(std::chrono::milliseconds(300)), auth, hooks);
      return api_->handler();
    });
  }
  // Stops and joins the server thread while api_ and page_, which its handler uses, still exist.
  // The declaration order of the members below gives the same order of destruction.
  void TearDown() override { server_.reset(); }

  HttpReply call(const std::string& method, const std::string& target, const std::string& body = {},
                 const std::map<std::string, std::string>& headers = {}) {
    return httpRequest(server_->port(), method, target, body, headers);
  }
  std::string lastRecord() {
    auto r = page_.records();
    // The placeholder avoids calling back() on an empty vector and makes a missing record readable
    // in the failure output.
    return r.empty() ? std::string("<none>") : r.back();
  }

  ScriptedPage page_;
  std::unique_ptr<HttpServer> api_;
  std::unique_ptr<ServerThread> server_;
};

// Every forwarding route once, under both prefixes; the page's answer comes back verbatim.
TEST_F(ApiTest, EveryRouteSendsItsRecordAndReturnsThePageAnswer) {

  // The blank after the comma and the trailing zero of 1.50 would be lost if the server parsed the
  // answer and wrote it again, so the text comparison below proves it is untouched.
  page_.answer = [](const std::string&) { return std::optional<std::string>(R"({"from":"page", "n": 1.50})"); };
  for (const char* prefix : {"/api", "/mcp/api"}) {
    for (auto& c : kRouteCases) {
      SCOPED_TRACE(std::string(prefix) + c.path);
      // Cleared for each row, so that the size check below proves one request produces exactly one
      // record.
      page_.clear();
      auto r = call(c.method, std::string(prefix) + c.path, c.body);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.headers["content-type"], "application/json");
      EXPECT_EQ(r.body, R"({"from":"page", "n": 1.50})");
      ASSERT_EQ(page_.records().size(), 1u);
      EXPECT_EQ(lastRecord(), c.record);
    }
  }
}

// The target already holds its prefix here. The reply is checked as well, because even a dropped
// parameter must not stop the request from reaching the page.
TEST_F(ApiTest, QueryRulesOfGetRoutes) {
  for (auto& c : kQueryCases) {
    SCOPED_TRACE(c.target);
    page_.clear();
    auto r = call("GET", c.target);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(fieldsAfterMessage(lastRecord()), c.record);
  }
}

// A value that is present but empty stays, such as "name":"" and "timeoutMs":0, while
// "height":null and the unrecognised key vanish.
TEST_F(ApiTest, RecordFieldsComeOutInOrderAndEmptyOnesAreLeftOut) {
  // Mixed-case keys, every field set: the record keeps its own order.
  auto r = call("POST", "/api/createPage",
                R"({"OUTPUTFORMAT":"json","maxedge":7,"Format":"png","Variables":[1],"operations":[{"b":2,"a":1}],)"
                R"("includePropertyDetails":true,"teamLibraryId":"t","documentPageId":"dp","documentId":"doc-1",)"
                R"("targetNodeIds":["x"],"targetNodeId":"x","timeoutMs":0,"name":"","height":null,"width":1e3,)"
                R"("options":{"z":1,"a":[true]},"generatingTaskId":"g","placeholderNodeId":"p","Code":"c","unknown":5})");
  EXPECT_EQ(r.body, R"({"ok":true})");
  // Keys inside nested objects come out sorted, so {"z":1,"a":[true]} turns into
  // {"a":[true],"z":1}, and the width 1e3 is written as 1000. The format stays "png" as sent in a
  // body, whereas the same value in a query becomes "PNG".
  EXPECT_EQ(lastRecord(),
            R"({"code":"c","type":"agentCreateNode","message":"CreatePage","placeholderNodeId":"p","generatingTaskId":"g",)"
            R"("options":{"a":[true],"z":1},"width":1000,"name":"","timeoutMs":0,"targetNodeId":"x","targetNodeIds":["x"],)"
            R"("documentId":"doc-1","documentPageId":"dp","teamLibraryId":"t","includePropertyDetails":true,)"
            R"("operations":[{"a":1,"b":2}],"variables":[1],"format":"png","maxEdge":7,"outputFormat":"json"})");
}

// One POST that must be refused, with the complete reply text expected for it.
struct FailCase {
  const char* path;
  const char* body;
  const char* reply;
};

// Two refusals are told apart. Text that does not parse, or a field of the wrong type, gives
// "invalid req"; the number 1e2 is refused for maxEdge although its value is 100. A variable route
// whose body parses but holds nothing usable gives "missing variable payload". Null fields do not
// count as payload, and for removeVariable an empty variables list is not made up for by
// operations.
TEST_F(ApiTest, RefusedBodiesSendNothingToThePage) {
  const FailCase cases[] = {
      {"/api/createPage", "not json", R"({"success": false, "message": "invalid req"})"},
      {"/api/createPage", "", R"({"success": false, "message": "invalid req"})"},
      {"/api/createPage", "[]", R"({"success": false, "message": "invalid req"})"},
      {"/api/createPage", R"({"code":1})", R"({"success": false, "message": "invalid req"})"},
      {"/api/createPage", R"({"maxEdge":1.5})", R"({"success": false, "message": "invalid req"})"},
      {"/api/createPage", R"({"maxEdge":1e2})", R"({"success": false, "message": "invalid req"})"},
      {"/api/createPage", R"({"options":[1]})", R"({"success": false, "message": "invalid req"})"},
      {"/api/createPage", R"({"targetNodeIds":[1]})", R"({"success": false, "message": "invalid req"})"},
      {"/api/createPage", R"({"includePropertyDetails":"true"})", R"({"success": false, "message": "invalid req"})"},
      {"/api/startPageGenerating", R"({"generatingTaskId":5})", R"({"success": false, "message": "invalid req"})"},
      {"/api/updateVariables", "[]", R"({"success": false, "message": "missing variable payload"})"},
      {"/api/updateVariables", R"({"foo":1})", R"({"success": false, "message": "missing variable payload"})"},
      {"/api/updateVariables", R"({"id":null,"name":null})", R"({"success": false, "message": "missing variable payload"})"},
      {"/api/updateVariables", "{", R"({"success": false, "message": "invalid req"})"},
      {"/api/removeVariable", R"({"variables":[],"operations":[{"id":1}]})",
       R"({"success": false, "message": "missing variable payload"})"},
      {"/api/removeVariable", R"("text")", R"({"success": false, "message": "missing variable payload"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    page_.clear();
    auto r = call("POST", c.path, c.body);
    // A refusal still has HTTP status 200; only the success field in the body tells the caller
    // that it failed.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.body, c.reply);
    EXPECT_TRUE(page_.records().empty());
  }
}

// Paths carry their prefix here, unlike in kRouteCases. variables wins over operations, a single
// object is wrapped in an array, and a body with neither key becomes the one entry itself. The
// documentId 123.9 is cut to "123" for the record but stays 123.9 inside the operation, " 123 " is
// trimmed, and true is ignored in favour of the online page's document.
TEST_F(ApiTest, VariablePayloadForms) {
  const RouteCase cases[] = {
      {"POST", "/api/updateVariables", R"({"name":"n","documentId":123.9})",
       R"({"code":"","type":"updateVariables","message":"UpdateVariables","documentId":"123","operations":[{"documentId":123.9,"name":"n"}]})"},
      {"POST", "/api/updateVariables", R"({"variables":[{"id":"a"}],"operations":[{"id":"b"}],"documentId":" 123 "})",
       R"({"code":"","type":"updateVariables","message":"UpdateVariables","documentId":"123","operations":[{"id":"a"}]})"},
      {"POST", "/api/removeVariable", R"([{"id":"a"},2])",
       R"({"code":"","type":"removeVariable","message":"RemoveVariable","documentId":"doc-1","variables":[{"id":"a"},2]})"},
      {"POST", "/api/removeVariable", R"({"variables":{"id":"a"},"documentId":true})",
       R"({"code":"","type":"removeVariable","message":"RemoveVariable","documentId":"doc-1","variables":[{"id":"a"}]})"},
      {"POST", "/api/removeVariable", R"({"collectionId":"c","code":"ignored"})",
       R"({"code":"","type":"removeVariable","message":"RemoveVariable","documentId":"doc-1","variables":[{"code":"ignored","collectionId":"c"}]})"},
  };
  page_.docId = "123";
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    page_.clear();
    // The page answers only for its own document, so its id has to follow the row. The search
    // includes the quotes, so it finds the string "123" and not the number 123.9.
    page_.docId = std::string(c.record).find("\"123\"") != std::string::npos ? "123" : "doc-1";
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(lastRecord(), c.record);
  }
}

TEST_F(ApiTest, PageFailuresAndTimeouts) {
  // Not JSON from the page: passed on as it is, still as JSON content.
  page_.answer = [](const std::string&) { return std::optional<std::string>("plain words"); };
  auto r = call("GET", "/api/getVariables");
  EXPECT_EQ(r.body, "plain words");
  EXPECT_EQ(r.headers["content-type"], "application/json");

  // A document no page holds.
  r = call("GET", "/api/getVariables?documentId=other");
  // A documentId given by the caller is used as it is, without falling back to the online page, so
  // forward refuses it.
  EXPECT_EQ(r.body, kNoPage);

  // No page online at all: no fallback document, the failure answer.
  page_.online = false;
  r = call("POST", "/api/createPage", "{}");
  EXPECT_EQ(r.body, kNoPage);
  // Put back online so that the next requests reach the page and fail by timeout rather than by a
  // missing document.
  page_.online = true;

  // The page never answers.
  page_.answer = [](const std::string&) { return std::optional<std::string>(); };
  r = call("POST", "/api/createPage", "{}");
  EXPECT_EQ(r.body, R"({"success": false, "message": "timeout"})");
  // The timeout text of this route comes back unchanged, although the route reshapes other
  // answers, as StartPageAnswerIsRewritten shows.
  r = call("POST", "/api/startPageGenerating", "{}");
  EXPECT_EQ(r.body, R"({"success": false, "message": "timeout"})");
}

// An object or null from the page is rebuilt into a fixed set of fields, while an array or text
// that is not JSON passes through. generatingTaskId is taken from the request, and the extra "x"
// is dropped. A nodeInfo id fills both placeholderNodeId and targetNodeId. A status that is empty
// or absent becomes "completed" with success false, yet "failed" is kept with success true.
// requestId keeps its JSON type, so 7 stays a number.
TEST_F(ApiTest, StartPageAnswerIsRewritten) {
  struct Case {
    const char* body;
    const char* answer;
    const char* reply;
    // Null where the row is only about the reply; the record check is then skipped.
    const char* record;
  } cases[] = {
      {R"({"generatingTaskId":"g1","width":1440,"name":"n"})", R"({"status":"accepted","requestId":"r1","x":1})",
       R"({"generatingTaskId":"g1","placeholderNodeId":"","requestId":"r1","status":"accepted","success":true,"targetNodeId":"","timestamp":0})",
       R"({"code":"","type":"startPageGenerating","message":"StartPageGenerating","generatingTaskId":"g1","width":1440,"name":"n","documentId":"doc-1"})"},
      {"{}", R"({"status":"failed","requestId":7,"nodeInfo":{"targetNodeId":"abc"}})",
       R"({"generatingTaskId":"","placeholderNodeId":"abc","requestId":7,"status":"failed","success":true,"targetNodeId":"abc","timestamp":0})",
       nullptr},
      {"{}", R"({"status":""})",
       R"({"generatingTaskId":"","placeholderNodeId":"","requestId":null,"status":"completed","success":false,"targetNodeId":"","timestamp":0})",
       nullptr},
      {"{}", "null",
       R"({"generatingTaskId":"","placeholderNodeId":"","requestId":null,"status":"completed","success":false,"targetNodeId":"","timestamp":0})",
       nullptr},
      {"{}", "[1]", "[1]", nullptr},
      {"{}", "timeout", "timeout", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.answer);
    page_.clear();
    std::string ans = c.answer;
    // The text is captured by value because page_.answer stays in use after this turn of the loop
    // has ended.
    page_.answer = [ans](const std::string&) { return std::optional<std::string>(ans); };
    auto r = call("POST", "/mcp/api/startPageGenerating", c.body);
    EXPECT_EQ(zeroTimestamp(r.body), c.reply);
    if (c.record) {
      EXPECT_EQ(lastRecord(), c.record);
    }
  }
  page_.online = false;
  auto r = call("POST", "/api/startPageGenerating", R"({"generatingTaskId":"g9"})");
  // The failure text for a missing page is itself a JSON object without a status, so it goes
  // through the same rebuilding: its message disappears and success is false.
  EXPECT_EQ(zeroTimestamp(r.body),
            R"({"generatingTaskId":"g9","placeholderNodeId":"","requestId":null,"status":"completed","success":false,"targetNodeId":"","timestamp":0})");
}

TEST_F(ApiTest, StatusOptionsHeadAndUnroutedRequests) {
  auto r = call("GET", "/api/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\n    \"pid\": 1\n}");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.headers["access-control-allow-methods"], "GET, POST, PUT, DELETE, OPTIONS");

  // Only under /api; everything no route takes goes to the WebSocket endpoint.
  for (auto [m, t] : {std::pair{"GET", "/mcp/api/status"}, {"GET", "/api/createPage"}, {"POST", "/api/getVariables"},
                      {"GET", "/"}, {"GET", "/nothing"}}) {
    SCOPED_TRACE(t);
    r = call(m, t);
    // Both values come from the wsPlain hook in SetUp, which proves the request was handed over
    // and not answered by a route.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "ws endpoint\n");
  }
  EXPECT_TRUE(page_.records().empty());

  r = call("OPTIONS", "/api/createPage", "", {{"Origin", "https://vellox.design"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // The allowed origin is echoed back by name, and the preflight is answered without reaching the
  // page.
  EXPECT_EQ(r.headers["access-control-allow-origin"], "https://vellox.design");
  // OPTIONS gets 200 even on a path that no API route takes.
  r = call("OPTIONS", "/ws");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(page_.records().empty());

  // HEAD on a GET route runs the route without its query and sends no body.
  r = call("HEAD", "/api/getScreenshot?format=png");
  EXPECT_EQ(r.status, 200);
  // The length of {"ok":true}, the page's default answer, although no body is sent with it.
  EXPECT_EQ(r.headers["content-length"], "11");
  // There is no "format":"PNG" here, which a GET with the same query would have put into the
  // record.
  EXPECT_EQ(lastRecord(), R"({"code":"","type":"getScreenshot","message":"GetScreenshot","documentId":"doc-1"})");
}

TEST_F(ApiTest, OriginAndHostChecks) {
  struct Case {
    std::map<std::string, std::string> headers;
    int status;
    const char* body;
  } cases[] = {
      {{}, 200, R"({"ok":true})"},
      {{{"Origin", "https://vellox.design"}}, 200, R"({"ok":true})"},
      {{{"Origin", "https://evil.example"}}, 403, R"({"success": false, "message": "origin not allowed"})"},
      {{{"Origin", "null"}}, 403, R"({"success": false, "message": "origin not allowed"})"},
      {{{"Host", "localhost:50678"}}, 200, R"({"ok":true})"},
      {{{"Host", "LOCALHOST"}}, 200, R"({"ok":true})"},
      {{{"Host", "[::1]:50678"}}, 200, R"({"ok":true})"},
      {{{"Host", "127.8.9.10:1"}}, 200, R"({"ok":true})"},
      {{{"Host", "192.0.2.7:50678"}}, 200, R"({"ok":true})"},
      {{{"Host", "evil.example:50678"}}, 403, R"({"success": false, "message": "host not allowed"})"},
      {{{"Host", "localhost.evil.example"}}, 403, R"({"success": false, "message": "host not allowed"})"},
      {{{"Host", "192.0.2.8"}}, 403, R"({"success": false, "message": "host not allowed"})"},
  };
  for (auto& c : cases) {
    // Each row has at most one header, so the first value names the case. The row without headers
    // gets the default loopback Host from httpRequest.
    SCOPED_TRACE(c.headers.empty() ? std::string("none") : c.headers.begin()->second);
    page_.clear();
    auto r = call("POST", "/api/createPage", "{}", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    // A refused request must be stopped before it is forwarded, not merely answered with 403.
    EXPECT_EQ(page_.records().size(), c.status == 200 ? 1u : 0u);
  }
  // The status route never involves the page, but it is held to the same Host check.
  auto r = call("GET", "/api/status", "", {{"Host", "attacker.example"}});
  EXPECT_EQ(r.status, 403);
}

// page and api are declared before server, so they are destroyed only after its thread has been
// joined.
TEST(ApiTls, RoutesAreServedOverHttpsToo) {
  auto dir = ::testing::TempDir() + "/api_tls";
  std::filesystem::create_directories(dir);
  auto [cert, key] = makeSelfSignedCert(dir);
  ScriptedPage page;
  std::unique_ptr<HttpServer> api;
  ServerThread server(
      [&](asio::any_io_executor) {
        // The hooks can stay unset because the single request takes a forwarding route. The
        // default settings name no listen address, and the client's localhost Host passes without
        // one.
        api = std::make_unique<HttpServer>(page.link(), AuthSettings{}, HttpServer::Hooks{});
        return api->handler();
      },
      cert, key);
  auto r = httpsRequest(server.port(), "POST", "/mcp/api/createPage", R"({"code":"c"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  ASSERT_EQ(page.records().size(), 1u);
  EXPECT_EQ(page.records()[0], R"({"code":"c","type":"agentCreateNode","message":"CreatePage","documentId":"doc-1"})");
}

TEST(ApiHelpers, ResponseMsgIsLaidOutExactly) {
  EXPECT_EQ(responseMsgBody(false, "a\"b\\c\n\x01"), R"({"success": false, "message": "a\"b\\c\n\u0001"})");
  EXPECT_EQ(responseMsgBody(true, "ok"), R"({"success": true, "message": "ok"})");
  json::value v;
  std::string err;
  EXPECT_TRUE(parseJson(responseMsgBody(false, "say \"hi\""), v, err));
}

// The port, the letter case and one trailing dot are ignored, and the dot may be on either side.
// What remains must match in full, so "bridge.example.evil" fails. "localhost." passes whatever
// the listen name is.
TEST(ApiHelpers, HostCheckTakesTheListenName) {
  struct Case {
    const char* host;
    const char* listen;
    bool ok;
  } cases[] = {
      {"bridge.example:50678", "bridge.example", true}, {"BRIDGE.Example.", "bridge.example", true},
      {"bridge.example", "Bridge.Example.", true},      {"bridge.example.evil", "bridge.example", false},
      {"other.example:1", "bridge.example", false},     {"localhost.:1", "bridge.example", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isLoopbackOrListenHost(c.host, c.listen), c.ok);
  }
}

// What a JavaScript peer's JSON.parse and JSON.stringify make of the same text.
TEST(ApiHelpers, LoneSurrogateEscapesSurviveAReadAndAWrite) {
  struct Case {
    std::string text;
    std::string written;  // "": refused
  } cases[] = {
      {R"(["\ud83d"])", R"(["\ud83d"])"},
      {R"(["a\uDC00b"])", R"(["a\udc00b"])"},
      {R"(["\ude00\ud83d"])", R"(["\ude00\ud83d"])"},
      {R"(["\ud83d\u0041", "\ud83d\\u0041"])", R"(["\ud83dA","\ud83d\\u0041"])"},
      {R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\"]"},
      {R"(["\\ud83d"])", R"(["\\ud83d"])"},
      {R"({"\ud800":{"k":"\udbff"}})", R"({"\ud800":{"k":"\udbff"}})"},
      {"[\"\\ud83d\xFF\"]", ""},  // raw invalid UTF-8 stays refused
      {R"(["\ud83d")", ""},
      {R"(["\ud83"])", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    json::value v;
    std::string err;
    bool ok = parseJson(c.text, v, err);
    // An empty expectation stands for a refusal, so parsing has to succeed exactly when written is
    // filled.
    EXPECT_EQ(ok, !c.written.empty()) << err;
    if (ok) {
      EXPECT_EQ(toJson(v), c.written);
    }
  }
}

TEST(ApiHelpers, JsonNumbersAndStrings) {
  json::value v = json::parse(R"([1, 1.5, 1e21, 1e-7, 0.000001, -0.0, 12345678901234567890, 1E2, "\u2028<&>"])");
  // Turns the integers into doubles before writing, which is why 12345678901234567890 comes out as
  // 12345678901234567000: a double cannot hold all of its digits.
  numbersToDouble(v);
  // Exponents appear from 1e+21 upwards and for 1e-7, but 0.000001 is still written out, and
  // negative zero keeps its sign. U+2028 stays escaped, while <, & and > are left as they are.
  EXPECT_EQ(toJson(v), R"([1,1.5,1e+21,1e-7,0.000001,-0,12345678901234567000,100,"\u2028<&>"])");
  EXPECT_EQ(jsonString(std::string("bad\xff" "x")), R"("bad\ufffdx")");
}

}  // namespace
}  // namespace mcpbridge::test
