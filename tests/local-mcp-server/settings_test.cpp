// Settings, flags, log set-up and the heartbeat rules, in this process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "global/config.hpp"
#include "service/status_server.hpp"

using mcpbridge::Cfg;

namespace {

// Runs one command line through ParseConfig. InitGlobals comes first because Cfg is shared by the
// whole process and the tests expect to start from the defaults. A result of -1 means the program
// may go on; otherwise it is the exit status, here 0 for help and 2 for a bad flag.
int parse(std::vector<std::string> args) {
  args.insert(args.begin(), "mcpbridge");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not grow or change after this loop;
  // the program name is inserted before it for that reason.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  mcpbridge::InitGlobals();
  return mcpbridge::ParseConfig(static_cast<int>(args.size()), argv.data());
}

// Writes local time, not UTC, in the form that the heartbeat text uses.
std::string timeText(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

TEST(BridgeFlags, DefaultsAndDerivedPaths) {
  ::setenv("HOME", "/home/someone", 1);
  ASSERT_EQ(parse({}), -1);
  EXPECT_FALSE(Cfg.HasCmdArg);
  EXPECT_EQ(Cfg.Cmd, "daemon");
  EXPECT_EQ(Cfg.LogFile, "/tmp/mcpbridge.log");
  EXPECT_EQ(Cfg.PidFile, "/home/someone/.mcpbridge/mcpbridge.pid");
  EXPECT_EQ(mcpbridge::ShmName, "/home/someone/.mcpbridge/mcpbridge.shm");
  // rfind with start 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(Cfg.TlsKey.rfind("/home/someone/.mcpbridge/ssl_cert/", 0), 0u);
  EXPECT_EQ(Cfg.TlsKey.substr(Cfg.TlsKey.size() - 4), ".key");
  EXPECT_EQ(Cfg.TlsCert.substr(Cfg.TlsCert.size() - 4), ".crt");
  EXPECT_EQ(mcpbridge::Usage, "Usage: mcpbridge start|daemon|stop|status|version");
  EXPECT_EQ(Cfg.HttpPort, 50678);
  EXPECT_EQ(Cfg.HttpsPort, 40678);
  EXPECT_EQ(Cfg.McpPort, 0);
  EXPECT_EQ(Cfg.ForwardReqTimeoutSec, 120);
  EXPECT_EQ(Cfg.WSReadTimeoutSec, 36000);
}

TEST(BridgeFlags, ParsesTheAcceptedForms) {
  // Repeated --token flags add to one set, with commas splitting a value and blanks trimmed: "a,b"
  // and " c " give three tokens. One dash works like two, a bare boolean flag means true, and the
  // word after the command is ignored.
  ASSERT_EQ(parse({"--token=a,b", "--token", " c ", "--checkToken", "-httpPort=7", "--listen=0.0.0.0", "status", "x"}),
            -1);
  EXPECT_EQ(Cfg.UserTokens, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(mcpbridge::GetUserTokens(), "[***,***,***]");
  EXPECT_TRUE(Cfg.CheckToken);
  EXPECT_EQ(Cfg.HttpPort, 7);
  EXPECT_EQ(Cfg.ListenIp, "0.0.0.0");
  EXPECT_TRUE(Cfg.HasCmdArg);
  EXPECT_EQ(Cfg.Cmd, "status");

  // After "--" nothing is a flag, so "--version" becomes the command word.
  ASSERT_EQ(parse({"--checkToken=false", "--", "--version"}), -1);
  EXPECT_FALSE(Cfg.CheckToken);
  EXPECT_EQ(Cfg.Cmd, "--version");
}

TEST(BridgeFlags, BadFlagsEndWithStatusTwoAndHelpWithZero) {
  // An unknown name, a missing value, a value of the wrong type and a third dash are all refused.
  // Finding --httpsPort on standard error stands for the whole flag list.
  for (auto args : std::vector<std::vector<std::string>>{
           {"--nope"}, {"--httpPort=abc"}, {"--httpPort"}, {"--checkToken=maybe"}, {"--mcpPort=1.5"}, {"---log=x"}}) {
    SCOPED_TRACE(args[0]);
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(args), 2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("--httpsPort"), std::string::npos);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse({"--help"}), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("指定鉴权token"), std::string::npos);
}

TEST(BridgeFlags, FlagsAfterTheCommandWordAreRefusedWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    int result;
    std::string message;  // on standard error, before the flag list
  } cases[] = {
      {{"start", "--mcpPort=30678"}, 2,
       "flag after the command word \"start\": --mcpPort=30678; flags go before it: mcpbridge [flags] start\n"},
      {{"--httpPort=7", "daemon", "x", "-log", "a.log"}, 2,
       "flag after the command word \"daemon\": -log; flags go before it: mcpbridge [flags] daemon\n"},
      {{"status", "--help"}, 2,
       "flag after the command word \"status\": --help; flags go before it: mcpbridge [flags] status\n"},
      // Further words stay ignored; after "--" nothing is a flag.
      {{"--mcpPort=30678", "start", "now"}, -1, ""},
      {{"--", "start", "--mcpPort=1"}, -1, ""},
      {{"start", "-"}, -1, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(c.args), c.result);
    std::string err = testing::internal::GetCapturedStderr();
    // Only the start is compared, because the flag list follows the message. For the accepted
    // cases the message is empty, so this line checks nothing there.
    EXPECT_EQ(err.substr(0, c.message.size()), c.message);
    if (c.result == 2) {
      EXPECT_NE(err.find("--httpsPort"), std::string::npos);
    }
  }
  // An earlier case set 30678; 0 here shows that the value did not outlive the next parse.
  EXPECT_EQ(Cfg.McpPort, 0);
}

// The background copy runs in the data folder: relative files are given to it absolute.
TEST(BridgeFlags, BackgroundCopyGetsRelativePathsMadeAbsolute) {
  const std::string here = std::filesystem::current_path().string();
  // The given words stay, and an absolute form of each relative path is added after the flags but
  // before the command word or "--", since behind those it would not be read as a flag. Empty and
  // absolute values get no addition; "std" counts as a relative file name.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> copy;  // after the program name
  } cases[] = {
      {{"--log=b.log", "--tlsKey", "pair/k.pem", "--tlsCert=/abs/c.pem", "daemon"},
       {"--log=b.log", "--tlsKey", "pair/k.pem", "--tlsCert=/abs/c.pem", "--log=" + here + "/b.log",
        "--tlsKey=" + here + "/pair/k.pem", "daemon"}},
      {{"--log=/tmp/x.log", "--tlsKey=", "daemon"}, {"--log=/tmp/x.log", "--tlsKey=", "daemon"}},
      {{"--tlsCert=c.pem", "--", "daemon"}, {"--tlsCert=c.pem", "--tlsCert=" + here + "/c.pem", "--", "daemon"}},
      {{"--log=std"}, {"--log=std", "--log=" + here + "/std"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ASSERT_EQ(parse(c.args), -1);
    std::vector<std::string> all{"mcpbridge"};
    all.insert(all.end(), c.args.begin(), c.args.end());
    auto copy = mcpbridge::BackgroundArgs(all);
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(copy.front(), "mcpbridge");
    EXPECT_EQ(std::vector<std::string>(copy.begin() + 1, copy.end()), c.copy);
  }
}

TEST(BridgeFlags, ListenerAddressesPerProbeOffset) {
  ASSERT_EQ(parse({}), -1);
  // The offset is added to the configured port, 50678 + 3 = 50681, and the call also stores the
  // result in Cfg for the two checks below.
  EXPECT_EQ(mcpbridge::GetHttpAddr(3), "127.0.0.1:50681");
  EXPECT_EQ(Cfg.RealHttpPort, 50681);
  EXPECT_EQ(Cfg.RealHttpAddr, "127.0.0.1:50681");
  EXPECT_EQ(mcpbridge::GetMcpAddr(0), "");
  EXPECT_EQ(Cfg.RealMcpPort, 0);
  EXPECT_EQ(mcpbridge::GetHttpsAddr(1), "127.0.0.1:40679");

  // HTTPS needs a port, a key and a certificate; without any one of them there is no address and
  // the real port is 0.
  for (auto flag : {"--httpsPort=0", "--tlsKey=", "--tlsCert="}) {
    SCOPED_TRACE(flag);
    ASSERT_EQ(parse({flag}), -1);
    EXPECT_EQ(mcpbridge::GetHttpsAddr(0), "");
    EXPECT_EQ(Cfg.RealHttpsPort, 0);
  }
  ASSERT_EQ(parse({"--mcpPort=9000", "--httpPort=0"}), -1);
  EXPECT_EQ(mcpbridge::GetMcpAddr(2), "127.0.0.1:9002");
  EXPECT_EQ(mcpbridge::GetHttpAddr(0), "");
}

// Gives each test a working folder of its own, so that relative log names land where the test
// looks. The process id in the name keeps test programs running side by side apart.
class BridgeLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("mcpbridge-log-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leave the folder before it is deleted; otherwise the process would keep a current directory
    // that no longer exists.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_, old_;
};

TEST_F(BridgeLog, WhichCommandsWriteALogFile) {
  // The name "std" gives no file for start but an ordinary file of that name for daemon. "Daemon"
  // gives none, so the command word is matched with its case.
  struct Case {
    std::string cmd, log;
    bool file;
  } cases[] = {
      {"start", "std", false}, {"daemon", "std", true}, {"Daemon", "a.log", false},
      {"status", "a.log", false}, {"subdaemon", "b.log", true}, {"start", "c.log", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.log);
    ASSERT_EQ(parse({"--log=" + c.log, c.cmd}), -1);
    EXPECT_EQ(mcpbridge::InitLog(), "");
    EXPECT_EQ(std::filesystem::exists(dir_ / c.log), c.file);
    std::filesystem::remove(dir_ / c.log);
  }
}

TEST_F(BridgeLog, LineFormatAndPrivateFileThatIsNeverALink) {
  ASSERT_EQ(parse({"--log=" + (dir_ / "x.log").string(), "start"}), -1);
  ASSERT_EQ(mcpbridge::InitLog(), "");
  // The line is read back while the log is still open, so MLOG must have written it out by the
  // time it returns.
  MLOG("hello {} {}", "there", 42);
  std::ifstream in(dir_ / "x.log");
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d settings_test\.cpp:\d+: hello there 42)")))
      << line;
  EXPECT_EQ(std::filesystem::status(dir_ / "x.log").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The target does not exist yet. Opening the log through the link would create it, so its
  // absence below proves that the link was not followed.
  std::filesystem::create_symlink(dir_ / "target", dir_ / "link.log");
  ASSERT_EQ(parse({"--log=" + (dir_ / "link.log").string(), "daemon"}), -1);
  EXPECT_NE(mcpbridge::InitLog(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "target"));
}

// The same function encodes and decodes. The encoded text must hold no zero byte, because
// trimZeroBytes cuts at the first one and would lose the rest.
TEST(Heartbeat, EncodingRoundTripsAndStopsAtTheFirstZero) {
  std::string text = "{\"time\": \"x\"}";
  std::string enc = mcpbridge::EncryptDecrypt(text);
  EXPECT_EQ(enc.find('\0'), std::string::npos);
  EXPECT_NE(enc, text);
  EXPECT_EQ(mcpbridge::EncryptDecrypt(enc), text);
  EXPECT_EQ(mcpbridge::trimZeroBytes(std::string("ab\0cd", 5)), "ab");
  EXPECT_EQ(mcpbridge::trimZeroBytes("abc"), "abc");
}

TEST(Heartbeat, FreshnessRules) {
  // Ages of 9 and 11 seconds lie on either side of a limit near 10, with a second to spare because
  // the clock may tick during the test. A time in the future is stale too, and so is a current
  // time in JSON cut off at 4096 bytes.
  std::time_t now = std::time(nullptr);
  auto beat = [](const std::string& time) { return "{\n    \"time\": " + time + "\n}"; };
  struct Case {
    std::string text;
    bool fresh;
  } cases[] = {
      {beat(fmt::format("\"{}\"", timeText(now))), true},
      {beat(fmt::format("\"{}\"", timeText(now - 9))), true},
      {beat(fmt::format("\"{}\"", timeText(now - 11))), false},
      {beat(fmt::format("\"{}\"", timeText(now + 5))), false},
      {beat("12"), false},
      {beat("\"yesterday\""), false},
      {"{\"other\": 1}", false},
      {"not json", false},
      {("{\n    \"time\": \"" + timeText(now) + "\",\n    \"pad\": \"" + std::string(5000, 'x')).substr(0, 4096), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(mcpbridge::heartbeatIsFresh(c.text), c.fresh);
  }
}

TEST(Heartbeat, StatusTextLayout) {
  // The page count is the process's registry's: pages of tests run before this one may still be in it.
  ASSERT_EQ(parse({"--token=a"}), -1);
  // The ports are expected to be 0 although the configured HTTP port is 50678: no GetHttpAddr call
  // has picked a real one since the parse.
  std::string s = mcpbridge::getStatus();
  EXPECT_TRUE(std::regex_match(
      s, std::regex("\\{\n    \"time\": \"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\",\n    \"startTime\": \"\",\n"
                    "    \"listen\": \"127.0.0.1\",\n    \"mcpPort\": 0,\n    \"httpPort\": 0,\n    \"httpsPort\": 0,\n"
                    "    \"pid\": " + std::to_string(::getpid()) +
                    ",\n    \"mcpClientNum\": 0,\n    \"httpMcpClientNum\": 0,\n    \"wsClientNum\": \\d+,\n"
                    "    \"token\": \"\\[\\*\\*\\*\\]\",\n    \"version\": \"v1.1.9\"\n\\}")))
      << s;
  EXPECT_TRUE(mcpbridge::heartbeatIsFresh(s));
}

}  // namespace
