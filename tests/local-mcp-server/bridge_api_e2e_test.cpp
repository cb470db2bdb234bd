// The API and the MCP endpoint in front of the real page registry, with the page
// double connected through the same listener: what the page receives and what the
// caller gets back. The double echoes each request, so the reply is the record itself.
#include <gtest/gtest.h>

#include <future>

#include "api_cases.hpp"
#include "api_harness.hpp"
#include "live_bridge.hpp"
#include "page_double.hpp"
#include "service/json_util.hpp"

namespace mcpbridge::test {
namespace {

class BridgeApiE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bridge_ = new LiveBridge("api");
    httpPort_ = bridge_->apiPort();
    mcpPort_ = bridge_->mcpPort();
    page_ = new pagedouble::PageDouble();
    // The registry has made the page online once a request reaches it.
    ASSERT_TRUE(bridge_->connectPage(*page_, "doc-1"));
  }
  static void TearDownTestSuite() {
    delete page_;
    delete bridge_;
  }
  // The requests the page received since the last call.
  std::vector<std::string> received(size_t n) {
    auto all = page_->waitRequests(seen_ + n);
    std::vector<std::string> out;
    for (size_t i = seen_; i < all.size(); ++i) out.push_back(all[i].data);
    seen_ = all.size();
    return out;
  }

  static inline LiveBridge* bridge_ = nullptr;
  static inline pagedouble::PageDouble* page_ = nullptr;
  static inline unsigned short httpPort_ = 0, mcpPort_ = 0;
  static inline size_t seen_ = 0;
};

TEST_F(BridgeApiE2E, EveryRouteReachesThePageAndItsAnswerComesBack) {
  for (const char* prefix : {"/api", "/mcp/api"}) {
    for (auto& c : kRouteCases) {
      SCOPED_TRACE(std::string(prefix) + c.path);
      auto r = httpRequest(httpPort_, c.method, std::string(prefix) + c.path, c.body);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.headers["content-type"], "application/json");
      auto got = received(1);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], c.record);
      EXPECT_EQ(r.body, c.record);
    }
  }
  for (auto& c : kQueryCases) {
    SCOPED_TRACE(c.target);
    auto r = httpRequest(httpPort_, "GET", c.target);
    auto got = received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(fieldsAfterMessage(got[0]), c.record);
    EXPECT_EQ(r.body, got[0]);
  }
}

TEST_F(BridgeApiE2E, DocumentsWithoutAPageAndTheStatusRoute) {
  auto r = httpRequest(httpPort_, "GET", "/api/getVariables?documentId=elsewhere");
  EXPECT_EQ(r.body, R"({"success": false, "message": "no online vx canvas."})");
  r = httpRequest(httpPort_, "POST", "/api/startPageGenerating", R"({"documentId":"elsewhere","generatingTaskId":"g"})");
  EXPECT_EQ(zeroTimestamp(r.body),
            R"({"generatingTaskId":"g","placeholderNodeId":"","requestId":null,"status":"completed","success":false,"targetNodeId":"","timestamp":0})");
  r = httpRequest(httpPort_, "GET", "/api/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"wsClientNum\": 1"), std::string::npos) << r.body;
  // A plain GET of the page's endpoint is refused there, not by the API.
  r = httpRequest(httpPort_, "GET", "/ws");
  EXPECT_EQ(r.status, 400);
  // A foreign web page may neither call the API nor the MCP endpoint.
  r = httpRequest(httpPort_, "POST", "/api/createPage", "{}", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"success": false, "message": "origin not allowed"})");
  r = httpRequest(mcpPort_, "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"Host", "evil.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(received(0).empty());
}

TEST_F(BridgeApiE2E, OfficialSdkClientCallsEveryToolThroughThePage) {
  auto out = runSdkClient(mcpPort_);
  json::value v;
  std::string err;
  ASSERT_TRUE(parseJson(out, v, err)) << out;
  auto& o = v.as_object();
  ASSERT_FALSE(o.contains("error")) << out;
  EXPECT_EQ(o["tools"].as_array().size(), 3u);
  auto& calls = o["calls"].as_array();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(toJson(calls[0]), R"({"content":[{"text":"pong: abc","type":"text"}]})");
  auto got = received(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"code":"<div/>","type":"agentCreateNode","message":"CreatePage","documentId":"doc-1"})");
  EXPECT_EQ(got[1],
            R"({"code":"","type":"startPageGenerating","message":"StartPageGenerating","generatingTaskId":"g1","width":1440,"documentId":"doc-1"})");
  // createPage returns the page's answer as it is: the echoed record.
  EXPECT_EQ(toJson(calls[1]), R"({"content":[{"text":)" + jsonString(got[0]) + R"(,"type":"text"}]})");
  // The echoed record has no node: the rewrite says the page is not done.
  auto text = std::string(calls[2].as_object()["content"].as_array()[0].as_object()["text"].as_string());
  EXPECT_EQ(zeroTimestamp(text),
            R"({"generatingTaskId":"g1","placeholderNodeId":"","requestId":null,"status":"completed","success":false,"targetNodeId":"","timestamp":0})");
}

// The page got the request and may have acted on it: its caller must not hear that no page
// is online (an agent would retry and act twice), but the time-out's answer, in its road's form.
TEST_F(BridgeApiE2E, CallersOfAPageThatLeavesGetTheTimeoutAnswer) {
  const std::string apiTimeout = R"({"success": false, "message": "timeout"})";
  const std::string mcpTimeout = R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"timeout","type":"text"}]}})";
  auto toolCall = [](const std::string& tool, const std::string& args) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args +
           "}}";
  };
  enum class Leave { Close, Drop, TakenOver };
  struct Case {
    const char* name;
    bool mcp;
    const char* method;
    std::string target;
    std::string body;
    Leave leave;
    std::string reply;
  } cases[] = {
      {"API createPage, the page closes", false, "POST", "/api/createPage",
       R"({"code":"<div/>","documentId":"doc-gone"})", Leave::Close, apiTimeout},
      {"API startPageGenerating, the connection drops", false, "POST", "/api/startPageGenerating",
       R"({"documentId":"doc-gone","generatingTaskId":"g"})", Leave::Drop, apiTimeout},
      {"component info, a newer page of the token takes over", false, "GET",
       "/api/getComponentInfo?teamLibraryId=lib&documentId=doc-gone", "", Leave::TakenOver, apiTimeout},
      {"MCP createPage, the page closes", true, "POST", "/mcp",
       toolCall("createPage", R"({"code":"<div/>","documentId":"doc-gone"})"), Leave::Close, mcpTimeout},
      {"MCP startPageGenerating, a newer page of the token takes over", true, "POST", "/mcp",
       toolCall("startPageGenerating", R"({"documentId":"doc-gone","generatingTaskId":"g"})"), Leave::TakenOver,
       mcpTimeout},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = "leaving-" + std::to_string(++n);
    pagedouble::PageDouble page, newer;
    ASSERT_TRUE(bridge_->connectPage(page, "doc-gone", token));
    page.setScript(pagedouble::PageDouble::never());
    std::map<std::string, std::string> headers;
    if (c.mcp) headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    auto pending = std::async(std::launch::async, [&] {
      return httpRequest(c.mcp ? mcpPort_ : httpPort_, c.method, c.target, c.body, headers);
    });
    ASSERT_EQ(page.waitRequests(1).size(), 1u);
    if (c.leave == Leave::Close) page.close(1000);
    if (c.leave == Leave::Drop) page.close(0);
    if (c.leave == Leave::TakenOver) {
      ASSERT_TRUE(bridge_->connectPage(newer, "doc-newer", token));
    }
    // Loose bound, far under the 120 s wait: the answer comes from the page leaving.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto r = pending.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_TRUE(received(0).empty());
}

}  // namespace
}  // namespace mcpbridge::test
