// The page endpoint and the registry in this process, with page doubles as peers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/detached.hpp>

#include "bridge_harness.hpp"
#include "global/config.hpp"
#include "page_double.hpp"
#include "service/forward.hpp"
#include "service/ws_client_manager.hpp"

using namespace std::chrono_literals;
using mcpbridge::Cfg;
using mcpbridge::testing::BridgeHarness;
using pagedouble::ConnectOptions;
using pagedouble::PageDouble;

namespace {

namespace asio = boost::asio;

// Drives the bridge's page endpoint and its registry of connected pages inside the test process,
// with PageDouble objects as pages over real WebSocket connections. The fixture prepares a home
// folder, the global Cfg and a log file for a test, and creates the bridge on first use, so Cfg
// values set before that are in place when it starts. Registry calls go through bridge().call(),
// and the helpers turn the registry's callbacks into futures on which the test thread can block. A
// typical test connects a page, waits until the registry has counted it, then forwards text and
// compares the answers, close codes or log lines.
class PageRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. Tests within one process
    // share the path, so TearDown has to remove it.
    dir_ = std::filesystem::temp_directory_path() / ("mcpbridge-reg-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("HOME", dir_.c_str(), 1);
    mcpbridge::InitGlobals();
    Cfg.Cmd = "start";
    Cfg.LogFile = (dir_ / "bridge.log").string();
    // InitLog returns an empty string on success. A fatal failure in SetUp makes gtest skip the
    // test body.
    ASSERT_EQ(mcpbridge::InitLog(), "");
  }
  void TearDown() override {
    // The bridge goes before the folder that holds its log. The page doubles are locals of the
    // test body and are already gone here.
    bridge_.reset();
    std::filesystem::remove_all(dir_);
  }
  BridgeHarness& bridge() {
    // The check has no lock, so the first call must be over before a second thread uses the
    // fixture.
    if (!bridge_) bridge_ = std::make_unique<BridgeHarness>();
    return *bridge_;
  }
  // Asking for the port creates the bridge if needed. Token and docid are always set here, and an
  // empty string is still a present parameter, unlike nullopt.
  ConnectOptions page(std::string token, std::string docid) {
    ConnectOptions o;
    o.port = bridge().port();
    o.token = std::move(token);
    o.docid = std::move(docid);
    return o;
  }
  std::string log() {
    // Lines reach the file through the log's writer thread: wait until it wrote them.
    if (bridge_) bridge_->call([] { mcpbridge::flushLog(); });
    std::ifstream in(dir_ / "bridge.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The registry works through its queue; wait until it reached the expected count.
  bool waitClients(int n) {
    // Polls every 10 ms, 500 times, so it gives up after about five seconds. The result is only
    // returned, so callers must assert on it.
    for (int i = 0; i < 500; ++i) {
      if (bridge().call([] { return mcpbridge::wsManager()->getWsClientNum(); }) == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Forwards text and blocks until the registry calls back with the answer.
  std::optional<std::string> forward(std::string docid, std::string text) {
    // A promise cannot be copied, so the callback shares it through a pointer, which also keeps it
    // alive until the answer comes.
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto fut = answer->get_future();
    bridge().call([&] {
      mcpbridge::wsManager()->forwardToWsClient(docid, text,
                                                [answer](std::optional<std::string> a) { answer->set_value(a); });
    });
    // This wait has no limit: use it only where an answer is certain, and forwardAndWait for pages
    // that may stay silent.
    return fut.get();
  }
  // The callers' routing and bounded wait, as the API and MCP handlers use it.
  std::optional<std::string> forwardAndWait(std::string docid, std::string code, std::chrono::seconds limit) {
    mcpbridge::PageLink link;
    // Reports no page, so the link offers no other page to fall back on.
    link.latestOnline = [] { return std::optional<mcpbridge::PageLink::Page>(); };
    link.forward = [](const std::string& d, std::string t, mcpbridge::PageLink::AnswerCallback cb) {
      mcpbridge::wsManager()->forwardToWsClient(d, std::move(t), std::move(cb));
    };
    link.timeout = limit;
    // The inputs are parameters rather than captures because a coroutine copies its parameters
    // into its own frame, while captures live in the temporary closure.
    return bridge().await([](mcpbridge::PageLink link, std::string docid,
                             std::string code) -> asio::awaitable<std::optional<std::string>> {
      mcpbridge::McpReqMessage rec;
      rec.Code = code;
      rec.DocumentId = docid;
      co_return co_await mcpbridge::forwardAndWait(link, rec);
    }(link, docid, code));
  }

  std::filesystem::path dir_;
  std::unique_ptr<BridgeHarness> bridge_;
};

// A missing page is reported as an ordinary answer with this text. An empty optional means
// something else: the request went out but the wait ended without an answer.
const std::string NoPage(mcpbridge::NoOnlinePageAnswer);

// Issues n requests at once on the bridge's thread; the answers in request order.
std::vector<std::string> forwardMany(BridgeHarness& bridge, const std::string& docid, int n) {
  // Shared by all n callbacks without a lock, so they must run one at a time.
  struct Gather {
    std::vector<std::string> out;
    int done = 0;
    std::promise<void> all;
  };
  auto g = std::make_shared<Gather>();
  // Sized up front so that each callback can write its own slot: the answer to "req 17" lands in
  // out[17] even if it arrives first.
  g->out.resize(n);
  auto fut = g->all.get_future();
  bridge.call([&] {
    for (int i = 0; i < n; ++i)
      mcpbridge::wsManager()->forwardToWsClient(docid, "req " + std::to_string(i),
                                                [g, i, n](std::optional<std::string> a) {
                                                  g->out[i] = a.value_or("");
                                                  // Only the last callback releases the waiting
                                                  // thread, so n must be at least 1.
                                                  if (++g->done == n) g->all.set_value();
                                                });
  });
  fut.get();
  return g->out;
}

TEST_F(PageRegistry, UpgradeAccessChecks) {
  Cfg.UserTokens = {"good"};
  const std::string allowed = mcpbridge::AllowedOrigins().at(0);
  // An unset token or docid leaves the query parameter out, while a blank one is sent. An empty
  // body means that the refusal text is not compared, as for the foreign origin.
  struct Case {
    const char* name;
    bool checkToken;
    std::optional<std::string> token, docid;
    std::string headerToken, origin;
    int status;
    std::string body;
  } cases[] = {
      {"no token at all", false, std::nullopt, "d", "", "", 401, "invalid Authorization\n"},
      {"blank tokens, no docid: token first", false, "  ", std::nullopt, " ", "", 401, "invalid Authorization\n"},
      {"any token without the check", false, "whatever", "d", "", "", 101, ""},
      {"token only in the header", false, std::nullopt, "d", "hdr", "", 101, ""},
      {"unknown token with the check", true, "bad", "d", "", "", 401, "invalid Authorization\n"},
      {"known token with the check", true, "good", "d", "", "", 101, ""},
      {"known header token with the check", true, "bad", "d", "good", "", 101, ""},
      {"no docid", false, "t", std::nullopt, "", "", 400, "not find docid\n"},
      {"blank docid", false, "t", " ", "", "", 400, "not find docid\n"},
      {"foreign origin", false, "t", "d", "", "https://evil.example", 403, ""},
      {"allowed origin", false, "t", "d", "", allowed, 101, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One bridge serves all the cases, so the flag has to take effect on the next upgrade without
    // a restart.
    Cfg.CheckToken = c.checkToken;
    ConnectOptions o;
    o.port = bridge().port();
    o.token = c.token;
    o.docid = c.docid;
    o.headerToken = c.headerToken;
    o.origin = c.origin;
    PageDouble p;
    EXPECT_EQ(p.connect(o), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(p.refusalBody(), c.body);
    }
  }
  // Tokens never reach the log in the clear.
  EXPECT_NE(log().find("checkHeaderAuth failed. client:127.0.0.1:"), std::string::npos);
  // This searches the whole log for the unknown token of the table, so a message containing the
  // same letters for another reason would fail it too.
  EXPECT_EQ(log().find("bad"), std::string::npos);
  EXPECT_NE(log().find("headerToken:, paramToken:***"), std::string::npos);
}

// All the rows go over one connection, so a rejected message must not end it. Key names match in
// any case ("ID", "Cmd") but command values do not: "Online" is refused and echoed as sent. A
// missing id becomes 0, while a string or fractional id spoils the whole message.
TEST_F(PageRegistry, AnswersToPageMessages) {
  PageDouble p;
  ASSERT_EQ(p.connect(page("t", "doc")), 101);
  struct Case {
    std::string sent;
    bool binary;
    std::string reply;
  } cases[] = {
      {R"({"cmd":"online"})", false, R"({"id":0,"cmd":"online","data":"online succ"})"},
      {R"({"ID":7,"Cmd":"offline","data":"x"})", false, R"({"id":7,"cmd":"offline","data":"offline succ"})"},
      {R"({"id":5,"cmd":"Online"})", false, R"({"id":5,"cmd":"Online","data":"invalid cmd"})"},
      {R"({"id":5,"cmd":"dance","extra":[1]})", false, R"({"id":5,"cmd":"dance","data":"invalid cmd"})"},
      {R"({"id":"5","cmd":"online"})", false, "invalid req"},
      {R"({"id":1.5,"cmd":"online"})", false, "invalid req"},
      {R"([1,2])", false, "invalid req"},
      {"not json", false, "invalid req"},
      {R"({"cmd":"online"})", true, "invalid opCode"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.sent);
    if (c.binary) p.sendBinary(c.sent);
    else p.sendText(c.sent);
    auto f = p.nextText();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->raw, c.reply);
  }
  EXPECT_NE(log().find("invalid opCode. client:"), std::string::npos);
  EXPECT_NE(log().find("invalid ws text msg. client:"), std::string::npos);
}

TEST_F(PageRegistry, ManyRequestsInFlightEachGetItsOwnAnswer) {
  PageDouble p;
  ASSERT_EQ(p.connect(page("t", "doc")), 101);
  // Without this wait the requests could overtake the registration and get the no-page answer.
  ASSERT_TRUE(waitClients(1));
  // Answers come back in another order than the requests went out.
  p.setScript([](const pagedouble::Frame& f) {
    // The delay runs from 0 to 6 ms: id 6 waits 6 ms and id 7 none, so the later request can be
    // answered first.
    return std::vector<pagedouble::Reply>{{f.id, "answer to " + f.data, std::chrono::milliseconds(f.id % 7)}};
  });
  constexpr int N = 300;
  auto results = forwardMany(bridge(), "doc", N);
  for (int i = 0; i < N; ++i) EXPECT_EQ(results[i], "answer to req " + std::to_string(i));
  // Request ids are strictly increasing in the order they were issued.
  auto reqs = p.waitRequests(N);
  // The set drops duplicates, so a size of N shows that no id was used twice.
  std::set<std::int64_t> ids;
  for (auto& r : reqs) ids.insert(r.id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(N));
}

TEST_F(PageRegistry, RequestsGoOnlyToAnOnlinePageOfTheDocument) {
  PageDouble p;
  ASSERT_EQ(p.connect(page("t", "doc")), 101);
  ASSERT_TRUE(waitClients(1));
  // A page takes requests as soon as it is registered; it need not send "online" first.
  EXPECT_EQ(forward("doc", "a"), "a");
  EXPECT_EQ(forward("other", "a"), NoPage);
  EXPECT_EQ(forward("", "a"), NoPage);
  // Returns once the bridge has replied, so the next forward is issued after the change.
  ASSERT_TRUE(p.offline());
  EXPECT_EQ(forward("doc", "b"), NoPage);
  ASSERT_TRUE(p.online());
  EXPECT_EQ(forward("doc", "c"), "c");
  // Only "a" and "c" reached the page; "b" was answered by the bridge while the page was offline
  // but still connected.
  EXPECT_EQ(p.requestCount(), 2u);
}

TEST_F(PageRegistry, SecondPageOfATokenTakesOver) {
  PageDouble first, second, otherToken;
  ASSERT_EQ(first.connect(page("t", "doc1")), 101);
  ASSERT_EQ(otherToken.connect(page("u", "doc3")), 101);
  ASSERT_TRUE(waitClients(2));
  // Same token, different document: the takeover goes by token alone, which is why the page of
  // token "u" stays.
  ASSERT_EQ(second.connect(page("t", "doc2")), 101);
  // Told why, in a Close frame: not a dropped network.
  EXPECT_EQ(first.waitClosed(), 1000);
  EXPECT_EQ(first.closeReason(), "replaced by a newer page");
  ASSERT_TRUE(waitClients(2));
  EXPECT_EQ(forward("doc1", "x"), NoPage);
  EXPECT_EQ(forward("doc2", "y"), "y");
  EXPECT_EQ(forward("doc3", "z"), "z");
  EXPECT_EQ(first.requestCount(), 0u);
  // A zero timeout only looks at the state; -1 means still open.
  EXPECT_EQ(otherToken.waitClosed(0ms), -1);
  // Its answer to the Close is no fault.
  EXPECT_EQ(log().find("recv from client fail"), std::string::npos) << log();
}

TEST_F(PageRegistry, EmptyTokenFormsAGroupAndLatestPageIsTheFallback) {
  PageDouble a, b;
  ConnectOptions oa = page("", "docA");
  oa.headerToken = "h";  // the header passes the check, the page joins the empty token's group
  ASSERT_EQ(a.connect(oa), 101);
  ASSERT_TRUE(waitClients(1));
  ASSERT_EQ(b.connect(page("tb", "docB")), 101);
  ASSERT_TRUE(waitClients(2));
  auto latest = bridge().call([] {
    // The DocId is copied out on the bridge's side, so the client pointer never reaches the test
    // thread.
    auto c = mcpbridge::wsManager()->GetLatestOnlineClient();
    return c ? c->DocId : std::string();
  });
  EXPECT_EQ(latest, "docB");
  // The page stays connected but no longer counts as online, so the older docA becomes the latest.
  ASSERT_TRUE(b.offline());
  latest = bridge().call([] {
    auto c = mcpbridge::wsManager()->GetLatestOnlineClient();
    return c ? c->DocId : std::string();
  });
  EXPECT_EQ(latest, "docA");
  EXPECT_EQ(forward("docA", "q"), "q");
}

TEST_F(PageRegistry, TwoTokensSameDocumentReachExactlyOnePage) {
  PageDouble a, b;
  ASSERT_EQ(a.connect(page("ta", "doc")), 101);
  ASSERT_EQ(b.connect(page("tb", "doc")), 101);
  ASSERT_TRUE(waitClients(2));
  EXPECT_EQ(forward("doc", "one"), "one");
  // Either page may get the request, so only the sum is fixed.
  EXPECT_EQ(a.requestCount() + b.requestCount(), 1u);
}

TEST_F(PageRegistry, TimeoutsLateDuplicateAndUnknownAnswers) {
  PageDouble p;
  ASSERT_EQ(p.connect(page("t", "doc")), 101);
  ASSERT_TRUE(waitClients(1));

  p.setScript(PageDouble::never());
  EXPECT_EQ(forwardAndWait("doc", "lost", 1s), std::nullopt);
  // The late answer finds nobody waiting; it is dropped without a trace.
  auto late = p.waitRequests(1).at(0);
  p.answer(late.id, "too late");

  p.setScript(PageDouble::twice());
  // The first copy of the answer completes the request and the second finds no callback. Were the
  // callback run twice, set_value would throw.
  EXPECT_EQ(forward("doc", "dup"), "dup");
  // The offset moves the answer to an id nobody waits for, so the real request runs into its
  // limit.
  p.setScript(PageDouble::unknownId(1000000));
  EXPECT_EQ(forwardAndWait("doc", "stray", 1s), std::nullopt);

  p.setScript(PageDouble::echo());
  EXPECT_EQ(forward("doc", "still fine"), "still fine");
  // In order of arrival: 0 is "lost", 1 "dup", 2 "stray" and 3 "still fine". The log must name the
  // id of 1 and the shifted id of 2.
  auto reqs = p.waitRequests(4);
  std::string l = log();
  EXPECT_EQ(l.find("msgId:" + std::to_string(late.id)), std::string::npos);
  EXPECT_NE(l.find("can not find forwardCb. msgId:" + std::to_string(reqs.at(1).id)), std::string::npos);
  EXPECT_NE(l.find("can not find forwardCb. msgId:" + std::to_string(reqs.at(2).id + 1000000)), std::string::npos);
}

TEST_F(PageRegistry, ClosingPageEndsItsWaitingRequestsAsTimedOutAtOnce) {
  // The wait limit stays at its full length: the end of the wait must come from the close.
  // The page got the request and may have acted on it, so "no online page" would be wrong.
  PageDouble p;
  p.setScript(PageDouble::never());
  ASSERT_EQ(p.connect(page("t", "doc")), 101);
  ASSERT_TRUE(waitClients(1));
  // The wait blocks, so it needs its own thread. page() has already created the bridge by now.
  auto waiting = std::async(std::launch::async, [&] { return forwardAndWait("doc", "pending", 120s); });
  // The request must have arrived before the close, or the registry could rightly answer that no
  // page is online.
  p.waitRequests(1);
  p.close(1001);
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_TRUE(waitClients(0));
}

TEST_F(PageRegistry, PageThatConnectsAndClosesAtOnceNeverStaysOnline) {
  // Closing right after the upgrade lets the removal race with the registration. Repeating it
  // gives a wrong order more chances to leave a dead page behind.
  for (int i = 0; i < 20; ++i) {
    PageDouble p;
    ASSERT_EQ(p.connect(page("t", "doc")), 101);
    p.close(0);
  }
  EXPECT_TRUE(waitClients(0));
  EXPECT_EQ(forward("doc", "x"), NoPage);
}

TEST_F(PageRegistry, CloseStatusesAreLoggedOnlyWhenUnexpected) {
  struct Case {
    int code;
    bool logged;
  } cases[] = {{1000, true}, {1001, false}, {0, false}, {4000, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.code);
    PageDouble p;
    // The log grows across the cases, so the code in the docid ties a line to its own case, as in
    // "doc-4000, err:websocket: close 4000".
    ASSERT_EQ(p.connect(page("t", "doc-" + std::to_string(c.code))), 101);
    ASSERT_TRUE(waitClients(1));
    p.close(c.code);
    ASSERT_TRUE(waitClients(0));
    bool found = log().find("recv from client fail. client:") != std::string::npos &&
                 log().find("doc-" + std::to_string(c.code) + ", err:websocket: close " + std::to_string(c.code)) !=
                     std::string::npos;
    EXPECT_EQ(found, c.logged);
  }
}

TEST_F(PageRegistry, MessageLargerThanTheLimitEndsTheConnection) {
  PageDouble p;
  ASSERT_EQ(p.connect(page("t", "doc")), 101);
  ASSERT_TRUE(waitClients(1));
  // One byte over 64 MiB, that is 67108865 bytes. Close code 1009 is WebSocket's "message too
  // big".
  p.sendText(std::string((64u << 20) + 1, 'x'));
  EXPECT_EQ(p.waitClosed(std::chrono::seconds(30)), 1009);
  EXPECT_TRUE(waitClients(0));
}

TEST_F(PageRegistry, MessageAtTheLimitIsRead) {
  PageDouble p;
  ASSERT_EQ(p.connect(page("t", "doc")), 101);
  std::string msg = R"({"id":3,"cmd":"x","data":")";
  // The 2 leaves room for the closing quote and brace: 26 bytes of prefix, 67108836 of filler and
  // 2 of ending make exactly 67108864.
  msg += std::string((64u << 20) - msg.size() - 2, 'y') + "\"}";
  ASSERT_EQ(msg.size(), 64u << 20);
  p.sendText(msg);
  auto f = p.nextText(std::chrono::seconds(30));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->raw, R"({"id":3,"cmd":"x","data":"invalid cmd"})");
}

}  // namespace
