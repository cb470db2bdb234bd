// The MCP endpoint: raw JSON-RPC over HTTP for the protocol rules, and the official
// TypeScript SDK client for what an agent really sees.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "api_harness.hpp"
#include "service/common.hpp"
#include "service/mcp_server.hpp"

namespace mcpbridge::test {
namespace {

// Each test gets its own McpServer behind an HTTP server thread, with a scripted page in place of
// a real one. post() sends raw JSON-RPC and call() wraps a tool call, so tests can check both the
// HTTP answer and what reached page_.
class McpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerThread>([this](asio::any_io_executor) {
      AuthSettings auth;
      auth.isAllowedOrigin = [](std::string_view o) { return isAllowedOrigin(o); };
      mcp_ = std::make_unique<McpServer>(page_.link(std::chrono::milliseconds(300)), auth);
      return mcp_->handler();
    });
  }
  // emplace leaves an existing key alone, so a test can replace a default by passing its own
  // header. Keys are compared with case: "content-type" would be added next to "Content-Type", not
  // replace it.
  HttpReply post(const std::string& body, std::map<std::string, std::string> headers = {}) {
    headers.emplace("Content-Type", "application/json");
    headers.emplace("Accept", "application/json, text/event-stream");
    return httpRequest(server_->port(), "POST", "/mcp", body, headers);
  }
  // Both arguments are pasted into the request unescaped, so args must be valid JSON text. The
  // fixed id 3 comes back in the expected replies, and the timestamp is zeroed because it changes
  // from run to run.
  std::string call(const std::string& tool, const std::string& args) {
    auto r = post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":")" + tool +
                  R"(","arguments":)" + args + "}}");
    // A tool that fails still answers HTTP 200; its error is in the body.
    EXPECT_EQ(r.status, 200);
    return zeroTimestamp(r.body);
  }

  // Members are destroyed in reverse order: the server thread first, then the McpServer whose
  // handler it runs, then the page that the McpServer's link came from. Reordering them would
  // break that.
  ScriptedPage page_;
  std::unique_ptr<McpServer> mcp_;
  std::unique_ptr<ServerThread> server_;
};

// A listed version comes back as asked. The older "2024-11-05" and the meaningless "x" are not
// errors: both are answered with "2025-11-25", and the client decides whether to go on.
TEST_F(McpTest, InitializeNegotiatesTheProtocolVersion) {
  for (auto [asked, got] : {std::pair{"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
                            {"2025-11-25", "2025-11-25"}, {"2024-11-05", "2025-11-25"}, {"x", "2025-11-25"}}) {
    SCOPED_TRACE(asked);
    // The id is a string here, so the reply must carry "a" back as a string and not turn it into a
    // number.
    auto r = post(std::string(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":")") +
                  asked + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    // The whole text is compared, which also fixes the key order: the reply's keys are sorted by
    // name.
    EXPECT_EQ(r.body, std::string(R"({"id":"a","jsonrpc":"2.0","result":{"capabilities":{"prompts":{"listChanged":true},)") +
                          R"("resources":{"listChanged":true,"subscribe":true},"tools":{"listChanged":true}},)" +
                          R"("protocolVersion":")" + got + R"(","serverInfo":{"name":"mcpbridge","version":"1.0.0"}}})");
  }
}

// The rows separate the HTTP status from the JSON-RPC code. An unknown method or tool is a 200
// with an error object, while "{oops" is a 400. A bad version header gives 400 and a foreign
// Origin or Host gives 403, all with a null id. Notifications and client responses need no answer,
// so they get 202 and no body. In the batch row two messages go in, but only the ping has an id,
// so the array holds one reply.
TEST_F(McpTest, JsonRpcRules) {
  struct Case {
    std::string body;
    std::map<std::string, std::string> headers;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}, 202, ""},
      {R"({"jsonrpc":"2.0","id":9,"result":{}})", {}, 202, ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {}, 200, R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", {}, 200,
       R"({"id":1,"jsonrpc":"2.0","result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})", {}, 200,
       R"({"id":1,"jsonrpc":"2.0","result":{"prompts":[]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"nope"})", {}, 200,
       R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", {}, 200,
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":1,"jsonrpc":"2.0"})"},
      {"{oops", {}, 400, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"}])", {}, 200,
       R"([{"id":1,"jsonrpc":"2.0","result":{}}])"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope"}})", {}, 200,
       R"({"error":{"code":-32602,"message":"Unknown tool: nope"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"MCP-Protocol-Version", "1999-01-01"}}, 400,
       R"({"error":{"code":-32600,"message":"Unsupported protocol version: 1999-01-01"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"MCP-Protocol-Version", "2025-06-18"}}, 200,
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"Origin", "https://vellox.design"}}, 200,
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"Origin", "https://evil.example"}}, 403,
       R"({"error":{"code":-32600,"message":"origin not allowed"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"Host", "rebound.example:8000"}}, 403,
       R"({"error":{"code":-32600,"message":"host not allowed"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post(c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // There is no event stream to open with GET, so the answer is 405, with Allow naming the one
  // method to use.
  auto r = httpRequest(server_->port(), "GET", "/mcp", "", {{"Accept", "text/event-stream"}});
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers["allow"], "POST");
  r = httpRequest(server_->port(), "POST", "/other", "{}");
  EXPECT_EQ(r.status, 404);
  // Neither the protocol errors nor the unknown tool got as far as the page.
  EXPECT_TRUE(page_.records().empty());
}

// Bad arguments come back as tool results, not JSON-RPC errors: ping marks them with isError,
// createPage just says "invalid req". The records show how optional arguments are filtered:
// generatingTaskId 7 is not a string and is dropped, a null height is dropped, but name 0 is kept
// as the number it is.
TEST_F(McpTest, ToolsAndTheirResults) {
  page_.answer = [](const std::string&) { return std::optional<std::string>(R"({"status":"accepted","requestId":"r"})"); };
  struct Case {
    const char* tool;
    const char* args;
    // Only the result member; the loop adds the envelope with id 3.
    const char* result;
    const char* record;  // nullptr: nothing reaches the page
  } cases[] = {
      {"ping", R"({"message":"abc"})", R"({"content":[{"text":"pong: abc","type":"text"}]})", nullptr},
      {"ping", "{}",
       R"({"content":[{"text":"参数错误: required argument \"message\" not found","type":"text"}],"isError":true})",
       nullptr},
      {"ping", R"({"message":5})",
       R"({"content":[{"text":"参数错误: argument \"message\" is not a string","type":"text"}],"isError":true})",
       nullptr},
      {"createPage", R"({"code":5})", R"({"content":[{"text":"invalid req","type":"text"}]})", nullptr},
      {"createPage", R"({"code":"<p/>","placeholderNodeId":"p","generatingTaskId":7})",
       R"({"content":[{"text":"{\"status\":\"accepted\",\"requestId\":\"r\"}","type":"text"}]})",
       R"({"code":"<p/>","type":"agentCreateNode","message":"CreatePage","placeholderNodeId":"p","documentId":"doc-1"})"},
      {"startPageGenerating", R"({"width":1440,"height":null,"name":0,"generatingTaskId":"g"})",
       R"({"content":[{"text":"{\"generatingTaskId\":\"g\",\"placeholderNodeId\":\"\",\"requestId\":\"r\",\"status\":\"accepted\",\"success\":true,\"targetNodeId\":\"\",\"timestamp\":0}","type":"text"}]})",
       R"({"code":"","type":"startPageGenerating","message":"StartPageGenerating","generatingTaskId":"g","width":1440,"name":0,"documentId":"doc-1"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + c.args);
    // Forgets the previous row's records, so the count below covers this call alone.
    page_.clear();
    auto body = call(c.tool, c.args);
    EXPECT_EQ(body, std::string(R"({"id":3,"jsonrpc":"2.0","result":)") + c.result + "}");
    if (c.record) {
      // ASSERT, because the next line reads the first element.
      ASSERT_EQ(page_.records().size(), 1u);
      EXPECT_EQ(page_.records()[0], c.record);
    } else {
      EXPECT_TRUE(page_.records().empty());
    }
  }
  // No page online: the failure answer, rewritten for startPageGenerating.
  page_.online = false;
  // createPage hands the failure text on unchanged, down to its spaces after the colons.
  EXPECT_EQ(call("createPage", R"({"code":"x"})"),
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"{\"success\": false, \"message\": \"no online vx canvas.\"}","type":"text"}]}})");
  // The same failure is rebuilt in this tool's own shape: "g2" is taken from the arguments,
  // requestId is null and success is false.
  EXPECT_EQ(call("startPageGenerating", R"({"generatingTaskId":"g2"})"),
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"{\"generatingTaskId\":\"g2\",\"placeholderNodeId\":\"\",\"requestId\":null,\"status\":\"completed\",\"success\":false,\"targetNodeId\":\"\",\"timestamp\":0}","type":"text"}]}})");
  // The page never answers.
  page_.online = true;
  // An empty optional means the page stays silent. It is online again, so the call must end with
  // "timeout" and not with the offline answer.
  page_.answer = [](const std::string&) { return std::optional<std::string>(); };
  EXPECT_EQ(call("createPage", R"({"code":"x"})"),
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"timeout","type":"text"}]}})");
}

TEST_F(McpTest, OfficialSdkClientListsAndCallsEveryTool) {
  // Picks the answer by the record's type, since the client calls both page tools in one run. The
  // target node is nested under nodeInfo here, unlike in a plain reply.
  page_.answer = [](const std::string& rec) {
    auto o = json::parse(rec).as_object();
    if (o["type"] == "startPageGenerating")
      return std::optional<std::string>(R"({"status":"running","nodeInfo":{"targetNodeId":"n7"},"requestId":"q"})");
    return std::optional<std::string>(R"({"success":true,"nodeId":"1:2"})");
  };
  auto out = runSdkClient(server_->port());
  json::value v;
  std::string err;
  // Stops the test here if the client printed something other than JSON, and shows that output;
  // the lines below would only fail on it less clearly.
  ASSERT_TRUE(parseJson(out, v, err)) << out;
  auto& o = v.as_object();
  ASSERT_FALSE(o.contains("error")) << out;
  EXPECT_EQ(toJson(o["server"]), R"({"name":"mcpbridge","version":"1.0.0"})");
  EXPECT_EQ(o["protocolVersion"], "2025-11-25");
  EXPECT_EQ(toJson(o["capabilities"]),
            R"({"prompts":{"listChanged":true},"resources":{"listChanged":true,"subscribe":true},"tools":{"listChanged":true}})");
  EXPECT_EQ(toJson(o["resources"]), "[]");
  EXPECT_EQ(toJson(o["prompts"]), "[]");
  // The order of the tools is checked too, as the indexes below depend on it.
  auto& tools = o["tools"].as_array();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(toJson(tools[0]),
            R"({"description":"ping连通测试","inputSchema":{"properties":{"message":{"description":"ping消息","type":"string"}},)"
            R"("required":["message"],"type":"object"},"name":"ping"})");
  EXPECT_EQ(tools[1].as_object()["name"], "createPage");
  EXPECT_EQ(toJson(tools[1].as_object()["inputSchema"].as_object()["required"]), R"(["code"])");
  EXPECT_EQ(tools[2].as_object()["name"], "startPageGenerating");
  // Only the number of parameters is fixed here, not their names or types.
  EXPECT_EQ(tools[2].as_object()["inputSchema"].as_object()["properties"].as_object().size(), 6u);
  auto& calls = o["calls"].as_array();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(toJson(calls[0]), R"({"content":[{"text":"pong: abc","type":"text"}]})");
  EXPECT_EQ(toJson(calls[1]), R"({"content":[{"text":"{\"success\":true,\"nodeId\":\"1:2\"}","type":"text"}]})");
  // The tool's answer is JSON inside a JSON string, so it is taken out before comparing. The
  // nested "n7" must appear as both placeholderNodeId and targetNodeId.
  auto text = std::string(calls[2].as_object()["content"].as_array()[0].as_object()["text"].as_string());
  EXPECT_EQ(zeroTimestamp(text),
            R"({"generatingTaskId":"g1","placeholderNodeId":"n7","requestId":"q","status":"running","success":true,"targetNodeId":"n7","timestamp":0})");
  auto recs = page_.records();
  // Three tools were called but two records exist, because ping is answered without the page.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0], R"({"code":"<div/>","type":"agentCreateNode","message":"CreatePage","documentId":"doc-1"})");
  EXPECT_EQ(recs[1],
            R"({"code":"","type":"startPageGenerating","message":"StartPageGenerating","generatingTaskId":"g1","width":1440,"documentId":"doc-1"})");
}

}  // namespace
}  // namespace mcpbridge::test
