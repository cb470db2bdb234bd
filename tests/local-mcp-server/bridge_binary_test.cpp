// The installed program as an agent meets it: `mcpbridge start` with an MCP port, a page
// double connected to its HTTP port, the API and the official MCP SDK client in front.
#ifdef MCPBRIDGE_BIN
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <regex>

#include "api_harness.hpp"
#include "page_double.hpp"
#include "service/json_util.hpp"

namespace mcpbridge::test {
namespace {

// Each test gets a process of its own: SetUp forks and starts the program, TearDown ends it, and
// the ports parsed from its log are the only link between them.
class BridgeBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("mcpbridge-bin-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    // Start ports drawn at random; a taken one moves the listener on, and the log tells where.
    std::mt19937 rng(std::random_device{}());
    // The start port lies in 20000 to 39999 and the MCP one 500 higher, so a base of 31000 asks
    // for 31000 and 31500.
    int base = 20000 + static_cast<int>(rng() % 20000);
    int fds[2];
    // The child's stderr becomes the write end of this pipe. The parent closes its own copy of
    // that end after the fork, since otherwise read() would never report end of file when the
    // program dies early.
    ASSERT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::setenv("HOME", home_.c_str(), 1);
      std::string http = "--httpPort=" + std::to_string(base), mcp = "--mcpPort=" + std::to_string(base + 500);
      ::execl(MCPBRIDGE_BIN, MCPBRIDGE_BIN, http.c_str(), "--httpsPort=0", mcp.c_str(), "--log=std", "start",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    err_ = fds[0];
    static const std::regex httpRe(R"(http server start succ, addr: [0-9.]+:(\d+))");
    static const std::regex mcpRe(R"(mcp server start succ, addr: [0-9.]+:(\d+))");
    std::string log;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::smatch m;
    // Ends when both ports are known, when 20 seconds have passed or when the pipe closes; the 200
    // ms poll lets the deadline be checked even while the program is silent.
    while ((!httpPort_ || !mcpPort_) && std::chrono::steady_clock::now() < until) {
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      auto n = ::read(err_, buf, sizeof buf);
      if (n <= 0) break;
      log.append(buf, n);
      // The search covers the whole log gathered so far, so a line whose start came with one read
      // is still found once the next read completes it.
      if (std::regex_search(log, m, httpRe)) httpPort_ = static_cast<unsigned short>(std::stoi(m[1]));
      if (std::regex_search(log, m, mcpRe)) mcpPort_ = static_cast<unsigned short>(std::stoi(m[1]));
    }
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
    ASSERT_TRUE(httpPort_ && mcpPort_) << log;
  }
  void TearDown() override {
    // pid_ is -1 if SetUp failed before or at the fork, and kill(-1, ...) would signal every
    // process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (err_ >= 0) ::close(err_);
    std::filesystem::remove_all(home_);
  }

  std::filesystem::path home_;
  pid_t pid_ = -1;
  int err_ = -1;
  unsigned short httpPort_ = 0, mcpPort_ = 0;
};

TEST_F(BridgeBinary, AgentReachesThePageThroughApiAndMcp) {
  pagedouble::PageDouble page;
  pagedouble::ConnectOptions o;
  o.port = httpPort_;
  o.token = "tok";
  o.docid = "doc-9";
  ASSERT_EQ(page.connect(o), 101);
  ASSERT_TRUE(page.online());
  // Answers whatever request arrives with the same success record, under the id of the request's
  // own frame.
  page.setScript([](const pagedouble::Frame& f) {
    return std::vector<pagedouble::Reply>{{f.id, R"({"success":true,"nodeId":"1:2"})", {}}};
  });

  // The body names no document, yet the record below carries doc-9, the id under which the one
  // connected page registered.
  auto r = httpRequest(httpPort_, "POST", "/api/createPage", R"({"code":"<b/>"})");
  EXPECT_EQ(r.body, R"({"success":true,"nodeId":"1:2"})");
  auto got = page.waitRequests(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, R"({"code":"<b/>","type":"agentCreateNode","message":"CreatePage","documentId":"doc-9"})");

  auto out = runSdkClient(mcpPort_);
  json::value v;
  std::string err;
  ASSERT_TRUE(parseJson(out, v, err)) << out;
  auto& res = v.as_object();
  ASSERT_FALSE(res.contains("error")) << out;
  EXPECT_EQ(toJson(res["server"]), R"({"name":"mcpbridge","version":"1.0.0"})");
  EXPECT_EQ(res["tools"].as_array().size(), 3u);
  auto& calls = res["calls"].as_array();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(toJson(calls[0]), R"({"content":[{"text":"pong: abc","type":"text"}]})");
  // The page's answer travels as a text item inside the tool result, hence the escaped quotes.
  EXPECT_EQ(toJson(calls[1]), R"({"content":[{"text":"{\"success\":true,\"nodeId\":\"1:2\"}","type":"text"}]})");
  // The count runs from the start of the connection: one request from the API call above and two
  // from the SDK client, whose ping is answered without the page.
  got = page.waitRequests(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].data, R"({"code":"<div/>","type":"agentCreateNode","message":"CreatePage","documentId":"doc-9"})");
}

}  // namespace
}  // namespace mcpbridge::test
#endif
