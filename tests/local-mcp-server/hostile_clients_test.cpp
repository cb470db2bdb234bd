// Requests and page frames that other web pages, broken clients and odd pages send,
// against the service's listeners, the real page registry and a page double.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "api_harness.hpp"
#include "live_bridge.hpp"
#include "page_double.hpp"
#include "service/common.hpp"
#include "service/json_util.hpp"

namespace mcpbridge::test {
namespace {

using namespace std::string_literals;

// Drives one running bridge over loopback sockets, sending HTTP to its API and MCP ports and text
// frames over a page connection, and compares the answers with exact strings. The bridge and its
// page doc-1 are set up once for the whole suite, so the tests share the list of requests the page
// has received. received() keeps the position up to which that list was read; a test that causes a
// request must take it there, or a later test would find it. Two tests write raw bytes instead of
// using the helper clients, because they need an unfinished body or frames joined to the upgrade.
const std::string kAllowed = "https://vellox.design";
// Compared byte for byte, so the space after each colon counts. The MCP refusal below has the
// JSON-RPC error form, with a null id although the refused request carries id 1.
const std::string kApiOriginRefused = R"({"success": false, "message": "origin not allowed"})";
const std::string kMcpOriginRefused = R"({"error":{"code":-32600,"message":"origin not allowed"},"id":null,"jsonrpc":"2.0"})";
// What the page receives for a screenshot request. The page's usual script echoes it, so the same
// text is also the HTTP answer's body.
const std::string kScreenshotRecord = R"({"code":"","type":"getScreenshot","message":"GetScreenshot","documentId":"doc-1"})";

// The headers of a WebSocket upgrade, plus `extra`.
std::map<std::string, std::string> upgrade(std::map<std::string, std::string> extra, bool withKey = true) {
  // emplace leaves a name that is already there untouched, so a header given in `extra` wins over
  // these defaults.
  extra.emplace("Connection", "Upgrade");
  extra.emplace("Upgrade", "websocket");
  extra.emplace("Sec-WebSocket-Version", "13");
  // Without the key the request still looks like an upgrade but breaks the WebSocket handshake
  // rules, so it gets past the bridge's own checks and is refused one layer further down.
  if (withKey) extra.emplace("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  return extra;
}

// A client's text frame: masked, as a browser sends it.
std::string maskedText(const std::string& payload) {
  std::string f;
  // 0x81 is the final-frame bit 0x80 plus opcode 1, text.
  f.push_back(static_cast<char>(0x81));
  // The key travels in the frame, so a fixed one does as well as a random one and keeps the bytes
  // repeatable.
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  // Lengths up to 125 fit in the second byte beside the mask bit 0x80. Only the 16-bit form
  // follows below, so the payload must stay under 65536 bytes.
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    // 126 announces a 16-bit length, high byte first: 300 bytes give 0xFE, 0x01, 0x2C.
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

// Reads one unmasked server frame from s (after `have`, bytes already read); its payload.
std::string readServerFrame(asio::ip::tcp::socket& s, std::string& have) {
  // Reads until at least n bytes are there. It may fetch more, which stay in `have`. read_some
  // throws when the connection ends, so a missing frame fails the test instead of looping.
  auto need = [&](size_t n) {
    while (have.size() < n) {
      char buf[4096];
      size_t got = s.read_some(asio::buffer(buf));
      have.append(buf, got);
    }
  };
  need(2);
  // The first byte, with the opcode, is not looked at; callers compare the payload only. Lengths
  // are understood up to 65535.
  size_t len = static_cast<unsigned char>(have[1]) & 0x7F, at = 2;
  if (len == 126) {
    need(4);
    len = (static_cast<unsigned char>(have[2]) << 8) | static_cast<unsigned char>(have[3]);
    at = 4;
  }
  need(at + len);
  std::string payload = have.substr(at, len);
  // Only this frame is removed. The next one may have come in the same read, and the following
  // call must find it in `have`.
  have.erase(0, at + len);
  return payload;
}

// n levels of nested arrays and objects around an inner value.
std::string nested(size_t n, const std::string& inner) {
  std::string open, close;
  // A pair of levels opens with 1 + 5 characters, 3 a level on average, so this is more than
  // enough and the string never has to move while it grows.
  open.reserve(n * 6);
  for (size_t i = 0; i < n; ++i) {
    // For n = 2 and inner "1" the loop gives open `[{"k":` and close `]}`; reversed, close is `}]`
    // and the result `[{"k":1}]`.
    open += i % 2 ? "{\"k\":" : "[";
    close += i % 2 ? "}" : "]";
  }
  // Each closer is a single character, so one reversal puts them in inner-to-outer order.
  // Inserting at the front on each round would take quadratic time for the million-level case.
  std::reverse(close.begin(), close.end());
  return open + inner + close;
}

// Precondition for the tests: the page answers with its echo script and everything it received
// earlier has been counted in seen_.
class HostileClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bridge_ = new LiveBridge("hostile");
    page_ = new pagedouble::PageDouble();
    ASSERT_TRUE(bridge_->connectPage(*page_, "doc-1"));
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the page's connection leads to the bridge, so it ends while the
    // bridge still exists.
    delete page_;
    delete bridge_;
  }
  // A test may leave the page with a script that never answers; without this reset, later requests
  // that wait for the page would get no echo.
  void TearDown() override { page_->setScript(pagedouble::PageDouble::echo()); }

  // The requests the page received since the last call; waits for n of them.
  std::vector<std::string> received(size_t n) {
    // waitRequests takes a total, so the part already read is added. For n = 0 nothing is
    // expected, and 50 ms bounds the wait instead of 5 seconds.
    auto all = page_->waitRequests(seen_ + n, std::chrono::milliseconds(n ? 5000 : 50));
    std::vector<std::string> out;
    for (size_t i = seen_; i < all.size(); ++i) out.push_back(all[i].data);
    // Moves past everything, not just n entries. If seen_ is 3 and the list holds 5 after
    // received(1), both new ones are returned, so a caller that checks the size notices a
    // duplicate.
    seen_ = all.size();
    return out;
  }
  HttpReply mcpPost(const std::string& body, std::map<std::string, std::string> headers = {}) {
    // emplace again: a caller's own header of the same name is kept. The Accept line names both
    // types because MCP over HTTP asks clients to take either.
    headers.emplace("Content-Type", "application/json");
    headers.emplace("Accept", "application/json, text/event-stream");
    return httpRequest(bridge_->mcpPort(), "POST", "/mcp", body, headers);
  }

  static inline LiveBridge* bridge_ = nullptr;
  static inline pagedouble::PageDouble* page_ = nullptr;
  // Static like the page itself: gtest builds a new fixture object for each test, and a member
  // starting at 0 would hand out the earlier tests' requests again.
  static inline size_t seen_ = 0;
};

// The table fixes how the two headers combine. Without Origin, cross-site and same-site are
// refused whatever the letter case, while same-origin and none pass. The allowed Origin outweighs
// cross-site. An Origin that is present but empty is refused, unlike one that is absent. A refused
// upgrade gets plain text instead of JSON.
TEST_F(HostileClients, BrowserRequestsAndRefusalsOfEveryEndpoint) {
  struct Case {
    const char* name;
    bool mcp;
    const char* method;
    const char* target;
    std::map<std::string, std::string> headers;
    int status;
    std::optional<std::string> body;  // nullopt: the layer's own wording
    std::string allowOrigin;          // expected Access-Control-Allow-Origin, "" for none
    bool reachesPage;
  } cases[] = {
      {"cross-site GET without Origin", false, "GET", "/api/getScreenshot", {{"Sec-Fetch-Site", "cross-site"}}, 403,
       kApiOriginRefused, "", false},
      {"same-site POST without Origin", false, "POST", "/api/createPage", {{"Sec-Fetch-Site", "same-site"}}, 403,
       kApiOriginRefused, "", false},
      {"cross-site read of the status", false, "GET", "/api/status", {{"Sec-Fetch-Site", "Cross-Site"}}, 403,
       kApiOriginRefused, "", false},
      {"cross-site to the MCP endpoint", true, "POST", "/mcp", {{"Sec-Fetch-Site", "cross-site"}}, 403,
       kMcpOriginRefused, "", false},
      {"the design page, from another site", false, "GET", "/api/getScreenshot",
       {{"Origin", kAllowed}, {"Sec-Fetch-Site", "cross-site"}}, 200, kScreenshotRecord, kAllowed, true},
      {"same-origin", false, "GET", "/api/getScreenshot", {{"Sec-Fetch-Site", "same-origin"}}, 200,
       kScreenshotRecord, "", true},
      {"typed into the address bar", false, "GET", "/api/getScreenshot", {{"Sec-Fetch-Site", "none"}}, 200,
       kScreenshotRecord, "", true},
      {"empty Origin on the API", false, "POST", "/api/createPage", {{"Origin", ""}}, 403, kApiOriginRefused, "",
       false},
      {"empty Origin on the MCP endpoint", true, "POST", "/mcp", {{"Origin", ""}}, 403, kMcpOriginRefused, "", false},
      {"empty Origin on the upgrade", false, "GET", "/ws?Authorization=t&docid=d", upgrade({{"Origin", ""}}), 403,
       "Forbidden\n", "", false},
      {"foreign Origin on the upgrade", false, "GET", "/ws?Authorization=t&docid=d",
       upgrade({{"Origin", "https://evil.example"}}), 403, "Forbidden\n", "", false},
      {"plain GET of the page endpoint", false, "GET", "/ws", {{"Origin", kAllowed}}, 400, "Bad Request\n", kAllowed,
       false},
      {"upgrade the WebSocket layer refuses", false, "GET", "/ws?Authorization=t&docid=d",
       upgrade({{"Origin", kAllowed}}, false), 400, std::nullopt, kAllowed, false},
      {"upgrade without docid", false, "GET", "/ws?Authorization=t", upgrade({{"Origin", kAllowed}}), 400,
       "not find docid\n", kAllowed, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For MCP cases the method and target columns have no effect: mcpPost sends a fixed POST to
    // /mcp.
    auto r = c.mcp ? mcpPost(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", c.headers)
                   : httpRequest(bridge_->apiPort(), c.method, c.target, "{}", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, *c.body);
    }
    // A refusal must come before anything is forwarded, so the page's list is checked as well as
    // the status. Calling this in each round also keeps seen_ right for the next case.
    EXPECT_EQ(received(c.reachesPage ? 1 : 0).size(), c.reachesPage ? 1u : 0u);
    // The page's listeners add the cross-origin headers to every answer; /mcp has none.
    if (!c.mcp) {
      EXPECT_EQ(r.headers["access-control-allow-methods"], "GET, POST, PUT, DELETE, OPTIONS");
      EXPECT_EQ(r.headers["access-control-allow-origin"], c.allowOrigin);
    }
  }
}

// The same excess is answered in each endpoint's own way: the API with status 200 and success
// false, MCP with 413 and a JSON-RPC error.
TEST_F(HostileClients, OversizedBodiesGetTheAnswerOfTheirEndpoint) {
  const std::string apiAnswer = R"({"success": false, "message": "invalid req"})";
  const std::string mcpAnswer = R"({"error":{"code":-32600,"message":"request body too large"},"id":null,"jsonrpc":"2.0"})";
  // 67108865 bytes, one more than 64 MiB.
  const std::string over = std::to_string((64ull << 20) + 1);
  struct Case {
    const char* name;
    bool mcp;
    std::string headers;  // after the request line and Host
    int status;
    std::string body;
  } cases[] = {
      {"API, Content-Length", false, "Content-Length: " + over + "\r\n", 200, apiAnswer},
      {"API, Content-Length, waiting for 100-continue", false,
       "Content-Length: " + over + "\r\nExpect: 100-continue\r\n", 200, apiAnswer},
      {"API, chunked", false, "Transfer-Encoding: chunked\r\n", 200, apiAnswer},
      {"MCP, Content-Length", true, "Content-Length: " + over + "\r\n", 413, mcpAnswer},
      {"MCP, chunked", true, "Transfer-Encoding: chunked\r\n", 413, mcpAnswer},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned short port = c.mcp ? bridge_->mcpPort() : bridge_->apiPort();
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    // From the design page: the answer must be one it may read.
    std::string head = std::string("POST ") + (c.mcp ? "/mcp" : "/api/createPage") +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + kAllowed + "\r\n" + c.headers + "\r\n";
    // The start of the body only: an answer must come without the rest.
    bool chunked = c.headers.find("chunked") != std::string::npos;
    // The chunk size is hexadecimal: 4000001 is 67108865, the same length as `over`. The size line
    // alone shows that the body is too large.
    std::string start = chunked ? "4000001\r\n" + std::string(1000, 'x') : std::string(1000, 'x');
    // A client that asked for 100-continue holds its body back, so only the head goes out. An
    // interim 100 would be read below as the response and fail the status check.
    asio::write(s, asio::buffer(head + (c.headers.find("100-continue") != std::string::npos ? "" : start)));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    boost::system::error_code ec;
    http::read(s, buf, res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
    // The rest of the body is never read, so the start of a next request could not be found on
    // this connection.
    EXPECT_FALSE(res.keep_alive());
    // The cross-origin headers of every answer of the API's listener; /mcp sends none on any answer.
    EXPECT_EQ(std::string(res[http::field::access_control_allow_origin]), c.mcp ? "" : kAllowed);
    EXPECT_EQ(std::string(res[http::field::access_control_allow_methods]),
              c.mcp ? "" : "GET, POST, PUT, DELETE, OPTIONS");
    // The bridge then ends the connection.
    char more[64];
    // The end must be an orderly one. A reset could make the client's system discard the answer
    // before it was read.
    s.read_some(asio::buffer(more), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  EXPECT_TRUE(received(0).empty());
}

TEST_F(HostileClients, LoggedTextsCannotForgeLogLines) {
  // The bodies carry LF, CRLF, U+2028, ESC with NUL and tab, and U+0085, and each must appear in
  // the log as an escape. The s suffix keeps the text after the NUL. Literals are split after \xA8
  // and \x85 because the F that follows is a hex digit and would join the escape.
  struct Case {
    std::string body;
    std::string logged;  // as the log shows it
  } cases[] = {
      {"{\"code\":\"a\",\n\"x\":\"2031/01/01 00:00:00 service.cpp:1: FORGED-1\"}",
       R"("a",\n"x":"2031/01/01 00:00:00 service.cpp:1: FORGED-1")"},
      {"{\"code\":\"b\",\r\n\"x\":\"FORGED-2\"}", R"("b",\r\n"x":"FORGED-2")"},
      {"{\"code\":\"c\xE2\x80\xA8" "FORGED-3\"}", R"("c\u2028FORGED-3")"},
      {"not json \x1b[2J\0FORGED-4\t"s, R"(not json \u001b[2J\u0000FORGED-4\t)"},
      {"{\"code\":\"" + std::string(37, 'x') + "\xC2\x85" "FORGED-5\"}", std::string(37, 'x') + R"(\u0085FORGED-5)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.logged);
    httpRequest(bridge_->apiPort(), "POST", "/api/createPage", c.body);
  }
  // The result is not needed; the call waits for these requests and moves seen_ past them, so the
  // next test does not count them.
  received(4);  // the bodies that are JSON
  std::string log = bridge_->log();
  // Date, time, file name and line number. A raw line break from the first body would start a line
  // with `"x":`, which does not match.
  static const std::regex lineStart(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [\w.]+:\d+: )");
  std::istringstream lines(log);
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n) EXPECT_TRUE(std::regex_search(line, lineStart)) << line;
  // With an empty log the loop above would check nothing and still pass.
  EXPECT_GT(n, 0);
  for (auto& c : cases) EXPECT_NE(log.find(c.logged), std::string::npos) << c.logged;
}

TEST_F(HostileClients, LoneSurrogatesComeBackAsTheSameEscape) {
  struct Case {
    const char* name;
    bool mcp;
    const char* target;
    std::string body;
    std::string record;  // as the page receives it
    std::string reply;   // "": the echoed record
  } cases[] = {
      {"API body, text cut inside an emoji", false, "/api/createPage", R"({"code":"cut \ud83d"})",
       R"({"code":"cut \ud83d","type":"agentCreateNode","message":"CreatePage","documentId":"doc-1"})", ""},
      {"API body, lone halves beside a pair and an escaped backslash", false, "/api/createPage",
       R"({"code":"\uDC00 \ud83d\ude00 \\ud83d"})",
       "{\"code\":\"\\udc00 \xF0\x9F\x98\x80 \\\\ud83d\",\"type\":\"agentCreateNode\",\"message\":\"CreatePage\","
       "\"documentId\":\"doc-1\"}",
       ""},
      {"variable body", false, "/api/updateVariables", R"([{"name":"\ud800"}])",
       R"({"code":"","type":"updateVariables","message":"UpdateVariables","documentId":"doc-1","operations":[{"name":"\ud800"}]})",
       ""},
      {"MCP tool argument", true, "/mcp",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"createPage","arguments":{"code":"\ud83d"}}})",
       R"({"code":"\ud83d","type":"agentCreateNode","message":"CreatePage","documentId":"doc-1"})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":)" +
           jsonString(R"({"code":"\ud83d","type":"agentCreateNode","message":"CreatePage","documentId":"doc-1"})") +
           R"(,"type":"text"}]}})"},
      {"MCP ping", true, "/mcp",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ping","arguments":{"message":"\udfff"}}})",
       "", R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"pong: \udfff","type":"text"}]}})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.mcp ? mcpPost(c.body) : httpRequest(bridge_->apiPort(), "POST", c.target, c.body);
    EXPECT_EQ(r.status, 200);
    // The MCP ping has no record: the bridge answers it alone, and nothing may reach the page.
    auto got = received(c.record.empty() ? 0 : 1);
    if (!c.record.empty()) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], c.record);
    }
    EXPECT_EQ(r.body, c.reply.empty() ? c.record : c.reply);
  }

  // A component name cut inside an emoji no longer fails the whole component walk.
  page_->setScript([](const pagedouble::Frame& f) {
    return std::vector<pagedouble::Reply>{
        {f.id,
         R"({"success":true,"data":{"components":[{"name":"cut \ud83d"}],"pagination":{"offset":0,"limit":200,"total":1,"hasMore":false}}})",
         {}}};
  });
  auto r = httpRequest(bridge_->apiPort(), "GET", "/api/getComponentInfo?teamLibraryId=lib");
  received(1);
  // The timestamp changes from run to run and is set to 0 before the comparison.
  EXPECT_EQ(zeroTimestamp(r.body),
            R"({"data":{"batchInfo":{"batchCount":1,"batchSize":200,"totalComponents":1},"components":[{"name":"cut \ud83d"}],)"
            R"("icons":[],"pagination":{"hasMore":false,"limit":1,"offset":0,"total":1},"variables":null},)"
            R"("message":"Component info retrieved successfully","success":true,"timestamp":0})");

  // An answer whose frame holds the lone half itself reaches the agent as its escape.
  page_->setScript(pagedouble::PageDouble::never());
  // The request blocks until the page answers, and this page never does by itself, so it runs on
  // another thread while the test plays the page.
  auto pending = std::async(std::launch::async, [] { return httpRequest(bridge_->apiPort(), "GET", "/api/getVariables"); });
  // Read directly because the frame's id is needed for the answer and received() returns only the
  // data. received(1) then does the counting.
  auto asked = page_->waitRequests(seen_ + 1);
  ASSERT_EQ(asked.size(), seen_ + 1);
  received(1);
  page_->sendText(R"({"id":)" + std::to_string(asked.back().id) + R"(,"cmd":"canvasOp","data":"{\"name\":\"cut \ud83d\"}"})");
  EXPECT_EQ(pending.get().body, R"({"name":"cut \ud83d"})");
}

// 1e400 is beyond the range of a double, about 1.8e308. As a request id it makes the request
// invalid, answered with a null id; as a tool argument it reaches the page as null.
TEST_F(HostileClients, NumbersJsonCannotWriteGetAnAnswer) {
  struct Case {
    std::string body;
    std::string reply;
    std::string record;  // "": nothing reaches the page
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})", ""},
      {R"({"jsonrpc":"2.0","id":-1e400,"method":"tools/call","params":{"name":"ping","arguments":{"message":"m"}}})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})", ""},
      // JSON.stringify writes what it cannot write as a number as null.
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"startPageGenerating","arguments":{"width":1e400,"height":-1e999}}})",
       "",
       R"({"code":"","type":"startPageGenerating","message":"StartPageGenerating","width":null,"height":null,"documentId":"doc-1"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = mcpPost(c.body);
    EXPECT_EQ(r.status, 200);
    // The last case gives no reply text; only the status and the record sent to the page are
    // checked.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
    auto got = received(c.record.empty() ? 0 : 1);
    ASSERT_EQ(got.size(), c.record.empty() ? 0u : 1u);
    if (!c.record.empty()) {
      EXPECT_EQ(got[0], c.record);
    }
  }
}

// Unknown members are skipped at any depth tried here, though their brackets must still match,
// while a known member nested 40 deep is refused. A frame that cannot be read gets the bare text
// "invalid req", since there is no usable id to answer with.
TEST_F(HostileClients, OddPageFramesAreAnsweredOnAnOpenConnection) {
  struct Case {
    const char* name;
    std::string frame;
    std::string reply;
  } cases[] = {
      {"invalid UTF-8 in a string", "{\"id\":1,\"cmd\":\"online\",\"data\":\"\xFF\"}", "invalid req"},
      {"UTF-8 cut at the end", "{\"id\":1,\"cmd\":\"online\"}\xE2\x82", "invalid req"},
      {"unknown member 33 levels deep", R"({"id":2,"cmd":"online","x":)" + nested(33, "1") + "}",
       R"({"id":2,"cmd":"online","data":"online succ"})"},
      {"unknown member a million levels deep, before the known ones",
       R"({"x":)" + nested(1000000, R"({"\udfff":"\ud800"})") + R"(,"id":3,"cmd":"online"})",
       R"({"id":3,"cmd":"online","data":"online succ"})"},
      {"deep and unbalanced", R"({"id":4,"cmd":"online","x":)" + nested(100, "1") + "]}", "invalid req"},
      {"deep value of a known member", R"({"id":5,"cmd":"online","data":)" + nested(40, "1") + "}", "invalid req"},
      {"lone surrogate in the command", R"({"id":6,"cmd":"x\ud83d"})", R"({"id":6,"cmd":"x\ud83d","data":"invalid cmd"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    page_->sendText(c.frame);
    // The long limit is for the million-level frame: about 4 bytes a level make some 4 MB to send
    // and scan.
    auto f = page_->nextText(std::chrono::seconds(20));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->raw, c.reply);
  }
  // -1 stands for a connection that is still open. The command after it shows that the bridge also
  // still answers on it.
  EXPECT_EQ(page_->waitClosed(std::chrono::milliseconds(0)), -1);
  auto reply = page_->command("online", 9);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->raw, R"({"id":9,"cmd":"online","data":"online succ"})");
}

// The reader of the HTTP head may already have taken in the bytes behind it. If they were not
// handed on to the WebSocket side, both frames would be lost and the reads below would wait for
// answers that never come.
TEST_F(HostileClients, FramesInTheSamePacketAsTheUpgradeAreRead) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), bridge_->apiPort()});
  std::string hello = "GET /ws?Authorization=raw&docid=raw-doc HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
                      maskedText(R"({"id":8,"cmd":"dance"})") + maskedText(R"({"id":9,"cmd":"online"})");
  asio::write(s, asio::buffer(hello));
  std::string have;
  asio::read_until(s, asio::dynamic_buffer(have), "\r\n\r\n");
  ASSERT_EQ(have.substr(0, have.find("\r\n")), "HTTP/1.1 101 Switching Protocols");
  // read_until may fetch more than the head, so only the head is removed and frame bytes behind it
  // stay for readServerFrame.
  have.erase(0, have.find("\r\n\r\n") + 4);
  EXPECT_EQ(readServerFrame(s, have), R"({"id":8,"cmd":"dance","data":"invalid cmd"})");
  EXPECT_EQ(readServerFrame(s, have), R"({"id":9,"cmd":"online","data":"online succ"})");
}

}  // namespace
}  // namespace mcpbridge::test
