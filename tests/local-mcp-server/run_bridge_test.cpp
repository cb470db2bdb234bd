// `make bridge`'s script on a fresh home folder: the TLS pair, what it prints, an agent's
// connection and Ctrl-C.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <boost/json.hpp>

#include "api_harness.hpp"
#include "tests/support/process.hpp"
#include "tests/support/terminal.hpp"

namespace mcpbridge::test {
namespace {

namespace fs = std::filesystem;
using fontdock::testing::sh;
using fontdock::testing::Terminal;
using namespace std::chrono_literals;

// Runs the run-bridge script in a terminal on a throwaway home folder and checks what the user
// sees, what stays on disk and how the script ends. start() passes the ports and log path chosen
// in SetUp, and the tests wait for the "  log: " line before they look at the output or touch the
// service. They then end the bridge by Ctrl-C, by its stop command or by a kill, and wait for the
// script's exit status. Some tests start the script again on the same home, so files left by one
// run are the input of the next.
class RunBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("run-bridge-" + std::to_string(::getpid()));
    // A run that died may have left this folder under the same process id, and an old TLS pair in
    // it would keep the script from making a new one.
    fs::remove_all(home_);
    fs::create_directories(home_);
    auto ports = fontdock::testing::free_ports(3);
    mcp_ = ports[0];
    http_ = ports[1];
    https_ = ports[2];
  }
  void TearDown() override { fs::remove_all(home_); }

  // Every call uses the same home and ports, so the previous run must have ended first. HOME is
  // set for the child only.
  std::unique_ptr<Terminal> start() {
    return std::make_unique<Terminal>(
        std::vector<std::string>{"/bin/bash", PROJECT_SOURCE_DIR "/scripts/run-bridge", PROJECT_BINARY_DIR,
                                 "--mcpPort=" + std::to_string(mcp_), "--httpPort=" + std::to_string(http_),
                                 "--httpsPort=" + std::to_string(https_), "--log=" + log().string()},
        std::map<std::string, std::string>{{"HOME", home_.string()}});
  }
  fs::path log() const { return home_ / "bridge.log"; }
  fs::path sslDir() const { return home_ / ".mcpbridge/ssl_cert"; }
  std::string url(const char* scheme, unsigned short port) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
  }

  fs::path home_;
  unsigned short mcp_ = 0, http_ = 0, https_ = 0;
};

TEST_F(RunBridge, MakesTheTlsPairSaysWhereItListensAndCtrlCStopsIt) {
  auto term = start();
  // The text ends in \r\n because a terminal turns each newline into that pair. The other startup
  // lines are expected to be on screen by now.
  ASSERT_TRUE(term->waitFor("  log: " + log().string() + "\r\n", 60s)) << term->shown();
  std::string shown = term->shown();
  EXPECT_NE(shown.find("MCP endpoint for agents: " + url("http", mcp_) + "/mcp\r\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("HTTP API and page WebSocket: " + url("http", http_)), std::string::npos) << shown;
  EXPECT_NE(shown.find("the same over TLS: " + url("https", https_)), std::string::npos) << shown;

  // One pair, made for the build's host name where the bridge looks for it by default.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(sslDir())) files.push_back(e.path());
  ASSERT_EQ(files.size(), 2u);
  // Directory order is unspecified. With equal stems, sorting puts .crt before .key.
  std::sort(files.begin(), files.end());
  const fs::path crt = files[0], key = files[1];
  ASSERT_EQ(crt.extension(), ".crt");
  ASSERT_EQ(key.extension(), ".key");
  EXPECT_EQ(crt.stem(), key.stem());
  EXPECT_NE(shown.find("made the TLS pair " + key.string()), std::string::npos) << shown;
  // The mask keeps just the permission bits, which must be 0600: nobody but the owner may read the
  // private key.
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The HTTPS listener serves with it, and it names the host, localhost and 127.0.0.1.
  EXPECT_EQ(sh("curl -s -o /dev/null -w '%{http_code}' --cacert " + crt.string() + " " + url("https", https_) + "/").out,
            "400");
  EXPECT_EQ(sh("curl -s -o /dev/null -w '%{http_code}' --cacert " + crt.string() + " --resolve " + crt.stem().string() +
               ":" + std::to_string(https_) + ":127.0.0.1 https://" + crt.stem().string() + ":" +
               std::to_string(https_) + "/")
                .out,
            "400");

  // An agent lists and calls the tools.
  auto seen = boost::json::parse(runSdkClient(mcp_)).as_object();
  ASSERT_FALSE(seen.contains("error")) << seen;
  std::vector<std::string> tools;
  for (const auto& t : seen.at("tools").as_array()) tools.emplace_back(t.at("name").as_string());
  // Vectors compare in order, so a reordered tool list fails as well.
  EXPECT_EQ(tools, (std::vector<std::string>{"ping", "createPage", "startPageGenerating"}));

  // Ctrl-C: the bridge shuts down as on any signal, and the script ends with 0.
  term->ctrlC();
  // Waiting for the exit first ensures that the shutdown lines are in the log when it is read.
  EXPECT_EQ(term->wait(15s), 0) << term->shown();
  std::string logText = readFile(log());
  EXPECT_NE(logText.find("service receive sig: interrupt"), std::string::npos) << logText;
  EXPECT_NE(logText.find("service exit gracefully!"), std::string::npos) << logText;
  // A nonzero curl status means that nothing answers on the port any more.
  EXPECT_NE(sh("curl -s " + url("http", http_) + "/").status, 0);
}

TEST_F(RunBridge, AStopByMcpbridgeStopIsSaidAndIsNoFailure) {
  struct Case {
    bool byStop;  // `mcpbridge stop`, else a kill -9 from elsewhere
    int status;
    std::string said;
  };
  // The second round starts on the pid file left by the first, so it also shows that a stale one
  // does not block a start. Its expected text stops before the log path because only the beginning
  // is compared.
  for (const auto& c : {Case{true, 0, "run-bridge: mcpbridge was stopped by mcpbridge stop\r\n"},
                        Case{false, 1, "run-bridge: mcpbridge was ended by signal KILL; the end of its log "}}) {
    auto term = start();
    ASSERT_TRUE(term->waitFor("  log: ", 60s)) << term->shown();
    // Marks the end of the startup output, so that only what is said after the stop is compared.
    const auto before = term->shown().size();
    if (c.byStop) {
      EXPECT_EQ(sh("HOME=" + home_.string() + " " MCPBRIDGE_BIN " stop").out, "stop success\n");
    } else {
      // The pid file names the bridge, not the script, so the script survives the kill and can
      // report it.
      const auto pid = std::stoi(readFile(home_ / ".mcpbridge/mcpbridge.pid"));
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
    EXPECT_EQ(term->wait(15s), c.status) << term->shown();
    const auto said = term->shown().substr(before);
    // rfind with position 0 matches only at the start, so nothing may be printed before the
    // message.
    EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
    EXPECT_EQ(said.find("Killed"), std::string::npos) << "bash's own note: " << said;
    // Both files stay, as after any kill, and the next start finds no service running.
    EXPECT_TRUE(fs::exists(home_ / ".mcpbridge/mcpbridge.pid"));
    // The pid file still exists here, so its presence alone must not count as a running server.
    EXPECT_EQ(sh("HOME=" + home_.string() + " " MCPBRIDGE_BIN " status").out, "server is not running\n");
  }
}

TEST_F(RunBridge, KeepsAnExistingPairAndRefusesAHalfOne) {
  auto first = start();
  ASSERT_TRUE(first->waitFor("  log: ", 60s)) << first->shown();
  first->ctrlC();
  ASSERT_EQ(first->wait(15s), 0) << first->shown();
  // The map sorts by path, so begin() is the certificate and the entry after it the key.
  std::map<fs::path, std::string> pair;
  for (const auto& e : fs::directory_iterator(sslDir())) pair[e.path()] = readFile(e.path());

  auto again = start();
  ASSERT_TRUE(again->waitFor("  log: ", 60s)) << again->shown();
  EXPECT_EQ(again->shown().find("made the TLS pair"), std::string::npos) << again->shown();
  again->ctrlC();
  ASSERT_EQ(again->wait(15s), 0) << again->shown();
  for (const auto& [path, bytes] : pair) EXPECT_EQ(readFile(path), bytes) << path;

  // With one half of the pair gone, nothing is overwritten and nothing starts.
  fs::remove(pair.begin()->first);
  auto half = start();
  // The script has to give up by itself with status 1; no Ctrl-C is sent.
  EXPECT_EQ(half->wait(15s), 1) << half->shown();
  EXPECT_NE(half->shown().find("one file of the TLS pair is missing"), std::string::npos) << half->shown();
  EXPECT_EQ(readFile(std::next(pair.begin())->first), std::next(pair.begin())->second);
}

TEST_F(RunBridge, SaysWhichTakenPortMovedAListener) {
  // Another program listens on the MCP port given, as the README's inspector command expects it.
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = fontdock::testing::loopback(mcp_);
  // Holds the port for the whole test, so the bridge cannot get it and has to move.
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  auto term = start();
  ASSERT_TRUE(term->waitFor("  log: ", 60s)) << term->shown();
  const std::string shown = term->shown();
  std::smatch m;
  // The replacement port cannot be known beforehand, so it is captured and then looked for in the
  // endpoint line.
  ASSERT_TRUE(std::regex_search(shown, m, std::regex("  WARN mcp port " + std::to_string(mcp_) +
                                                     " is taken; serving on (\\d+)\r\n")))
      << shown;
  const auto used = static_cast<unsigned short>(std::stoi(m[1].str()));
  EXPECT_NE(shown.find("MCP endpoint for agents: " + url("http", used) + "/mcp\r\n"), std::string::npos) << shown;
  // The first and last "WARN" being the same one means that exactly one listener moved; the regex
  // has already shown that there is one.
  EXPECT_EQ(shown.find("WARN"), shown.rfind("WARN")) << "the other ports are free";
  term->ctrlC();
  EXPECT_EQ(term->wait(15s), 0) << term->shown();
  ::close(other);
}

}  // namespace
}  // namespace mcpbridge::test
