// `make run`'s script: demo Mac tree, TLS pair, and a service that answers.
#include <boost/json.hpp>

#include <pwd.h>

#include <functional>
#include <set>

#include "tests/src/service.hpp"
#include "tests/support/terminal.hpp"

namespace fontdock::e2e {
namespace {

// scripts/run-demo started on a terminal of its own, on a demo tree of its own.
class Demo {
 public:
  Demo() : dir_(fs::temp_directory_path() / ("fontdock-demo-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto ports = fontdock::testing::free_ports(2);
    http = std::to_string(ports[0]);
    https = std::to_string(ports[1]);
  }
  ~Demo() {
    term_.reset();
    fs::remove_all(dir_);
  }

  // Starts the script; true once it says where fontdock listens.
  bool start() {
    launch();
    return term_->waitFor("fontdock listens on http://127.0.0.1:" + http + " and https://127.0.0.1:" + https,
                          std::chrono::seconds(60));
  }

  // Starts the script and returns at once.
  void launch() { term_ = another(http, https); }

  // Another run of the script on the same demo tree, as a second `make run` beside this one.
  std::unique_ptr<fontdock::testing::Terminal> another(const std::string& http_port,
                                                       const std::string& https_port) const {
    return std::make_unique<fontdock::testing::Terminal>(
        std::vector<std::string>{"/bin/bash", PROJECT_SOURCE_DIR "/scripts/run-demo", PROJECT_BINARY_DIR,
                                 (dir_ / "demo").string()},
        std::map<std::string, std::string>{{"HTTP_PORT", http_port}, {"HTTPS_PORT", https_port}});
  }

  // The script's fontdock while it runs, else -1.
  pid_t fontdock_pid() const {
    if (!term_ || term_->pid() < 0) return -1;
    const auto pid = std::to_string(term_->pid());
    std::istringstream children(read_file("/proc/" + pid + "/task/" + pid + "/children"));
    std::error_code ec;
    for (pid_t child; children >> child;)
      if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == fs::path(FONTDOCK_BIN)) return child;
    return -1;
  }

  // The script's exit status once it ends by itself (-1: still running after 60 s).
  int wait() { return term_->wait(std::chrono::seconds(60)); }

  // Ctrl-C on the script's terminal; the script's exit status (-1: still running after 10 s).
  int stop() {
    term_->ctrlC();
    return term_->wait(std::chrono::seconds(10));
  }

  std::string shown() const { return term_ ? term_->shown() : std::string(); }
  fs::path mac() const { return dir_ / "demo/mac"; }
  fs::path user_dir() const {
    fs::path user;
    for (const auto& e : fs::directory_iterator(mac() / "Users")) user = e.path();
    return user;
  }
  // Where the script puts the data root, known before it runs.
  fs::path data_root() const { return mac() / "Users" / ::getpwuid(::getuid())->pw_name / "Applications/fontdock"; }

  std::string http, https;

 private:
  fs::path dir_;
  std::unique_ptr<fontdock::testing::Terminal> term_;
};

TEST(RunDemo, StartsFontdockInADemoTreeAndSaysWhereItListens) {
  Demo demo;
  const auto& http = demo.http;
  const auto& https = demo.https;
  ASSERT_TRUE(demo.start()) << demo.shown();
  EXPECT_EQ(sh("curl -s http://127.0.0.1:" + http + "/current-version").out, R"({"fontdock":true,"version":"1.0.5"})");
  EXPECT_EQ(sh("curl -sk https://127.0.0.1:" + https + "/current-version").out, R"({"fontdock":true,"version":"1.0.5"})");
  EXPECT_EQ(sh("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + http + "/settings").out, "200");

  // Ctrl-C ends fontdock and the script, which ends with 0 (make then prints no error line).
  auto before = demo.shown().size();
  EXPECT_EQ(demo.stop(), 0) << demo.shown();
  EXPECT_EQ(demo.shown().substr(before), "^C") << "nothing but the echo of Ctrl-C";
  EXPECT_NE(sh("curl -s http://127.0.0.1:" + http + "/current-version").status, 0);

  fs::path user_dir = demo.user_dir();
  // The demo tree holds every folder the service watches: its first start logs no ERROR.
  std::istringstream log(read_file(user_dir / "Applications/fontdock/app.log"));
  std::string errors;
  int watched = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("ERROR") != std::string::npos) errors += line + "\n";
    if (line.find("Successfully watching path") != std::string::npos) ++watched;
  }
  EXPECT_EQ(errors, "");
  EXPECT_GE(watched, 9);  // five system folders, the user's, the two managers' and the data root
  auto key = user_dir / "Applications/fontdock/ssl/fontdock.key";
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::is_directory(demo.mac() / "Library/Fonts"));
  EXPECT_TRUE(fs::exists(user_dir / "Library/Fonts"));
  EXPECT_TRUE(fs::is_directory(user_dir / "Applications/fontdock/fontsInfo"));
}

TEST(RunDemo, PortsThatAnotherServerHoldsAreReportedAsTaken) {
  // Another server that answers as fontdock would, on both ports or on the HTTPS port only.
  Service other;
  other.start();
  const auto http = std::to_string(other.http_port), https = std::to_string(other.https_port);
  struct Case {
    bool http_taken;
    std::string said;
  };
  for (const auto& c : {Case{true, "run-demo: ports " + http + " and " + https + " are taken by another program"},
                        Case{false, "run-demo: port " + https + " is taken by another program"}}) {
    Demo demo;
    if (c.http_taken) demo.http = http;
    demo.https = https;
    demo.launch();
    EXPECT_GT(demo.wait(), 0) << demo.shown();
    const auto shown = demo.shown();
    EXPECT_EQ(shown.find("fontdock listens"), std::string::npos) << shown;
    EXPECT_NE(shown.find(c.said + ": end it, or choose free ports (make run HTTP_PORT=... HTTPS_PORT=...)"),
              std::string::npos)
        << shown;
    // fontdock's own line names a port it could not take; the two servers start together, so
    // with both ports taken either may be the one it names.
    const auto names = [&](const std::string& server, const std::string& port) {
      return shown.find("fontdock: Failed to start " + server + " server in port " + port + ": Address already in use") !=
             std::string::npos;
    };
    EXPECT_TRUE(names("HTTPS", https) || (c.http_taken && names("HTTP", http))) << shown;
  }
  EXPECT_EQ(other.code(other.http("/current-version")), "200");
}

TEST(RunDemo, AnotherRunBesideOneAddsNothingToWhatFontdockSaid) {
  Demo demo;
  // An earlier run's line, which no later failure may show as its own.
  const std::string earlier = "a line of an earlier run";
  write_file(demo.data_root() / "app.log", earlier + "\n");
  ASSERT_TRUE(demo.start()) << demo.shown();
  const auto other_ports = fontdock::testing::free_ports(2);
  // A second `make run` on the same ports, then one on free ports: fontdock stops at the data
  // root's lock and says so; the ports are not the cause, and the log is the first one's.
  for (const auto& [http, https] : {std::pair{demo.http, demo.https},
                                    std::pair{std::to_string(other_ports[0]), std::to_string(other_ports[1])}}) {
    auto second = demo.another(http, https);
    EXPECT_EQ(second->wait(std::chrono::seconds(60)), 1) << second->shown();
    const auto shown = second->shown();
    EXPECT_NE(shown.find("fontdock: another fontdock runs on the data root " + demo.data_root().string() +
                         "; this one stopped before writing anything\r\n"),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("run-demo:"), std::string::npos) << shown;
  }

  // fontdock ended without a word: the end of what this run logged, and nothing older.
  const pid_t fontdock = demo.fontdock_pid();
  ASSERT_GT(fontdock, 0);
  const auto before = demo.shown().size();
  ASSERT_EQ(::kill(fontdock, SIGKILL), 0);
  EXPECT_EQ(demo.wait(), 128 + SIGKILL) << demo.shown();
  const auto said = demo.shown().substr(before);
  const auto log = read_file(demo.data_root() / "app.log");
  const std::string head = "run-demo: fontdock was ended by signal KILL; the end of what it logged in " +
                           (demo.data_root() / "app.log").string() + ":\r\n";
  ASSERT_EQ(said.rfind(head, 0), 0u) << said;
  EXPECT_EQ(said.find(earlier), std::string::npos) << said;
  std::istringstream lines(said.substr(head.size()));
  int shown_lines = 0;
  for (std::string line; std::getline(lines, line); ++shown_lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    EXPECT_NE(log.find(line + "\n", earlier.size()), std::string::npos) << line;
  }
  EXPECT_EQ(shown_lines, 5) << said;
}

TEST(RunDemo, ARemovedDataRootIsSaidAndEndsItAsAFailure) {
  Demo demo;
  ASSERT_TRUE(demo.start()) << demo.shown();
  const auto before = demo.shown().size();
  fs::remove_all(demo.data_root());
  // fontdock ends itself with status 0; the script, and make with it, report a failure.
  EXPECT_EQ(demo.wait(), 1) << demo.shown();
  EXPECT_EQ(demo.shown().substr(before),
            "fontdock: user delete program: the data root " + demo.data_root().string() + " is gone\r\n");
}

TEST(RunDemo, APortThatIsNoNumberIsSaidOnce) {
  struct Case {
    std::string http, https, said;
  };
  for (const auto& c : {Case{"abc", "26262", "run-demo: HTTP_PORT=abc is not a port number from 1 to 65535"},
                        Case{"26062", "70000", "run-demo: HTTPS_PORT=70000 is not a port number from 1 to 65535"},
                        Case{"80x", "-1", "run-demo: HTTP_PORT=80x is not a port number from 1 to 65535"},
                        Case{"0", "26262", "run-demo: HTTP_PORT=0 is not a port number from 1 to 65535"}}) {
    Demo demo;
    demo.http = c.http;
    demo.https = c.https;
    demo.launch();
    EXPECT_EQ(demo.wait(), 2) << demo.shown();
    // Said once, and nothing else: no tool's own complaint, no log lines, no demo tree made.
    EXPECT_EQ(demo.shown(), c.said + "\r\n");
    EXPECT_FALSE(fs::exists(demo.mac())) << c.said;
  }
}

TEST(RunDemo, FontsAddedToOrRemovedFromTheDemoTreeShowUnderTheirDemoPaths) {
  Demo demo;
  ASSERT_TRUE(demo.start()) << demo.shown();
  auto paths = [&] {
    std::set<std::string> out;
    boost::json::value faces = boost::json::parse(sh("curl -s http://127.0.0.1:" + demo.http + "/local-fonts").out);
    for (const auto& face : faces.as_array()) out.insert(std::string(face.at("path").as_string()));
    return out;
  };
  // Waits for a change that a working service shows in well under a second.
  auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  };
  auto all_in_the_demo_tree = [&](const std::set<std::string>& listed) {
    for (const auto& p : listed)
      if (p.rfind(demo.mac().string() + "/", 0) != 0) return ::testing::AssertionFailure() << p;
    return ::testing::AssertionSuccess();
  };

  // this machine's fonts are files of the tree of their own, copied from the
  // system's (the removal below must not reach the system's font)
  auto system_font = demo.mac() / "Library/Fonts/truetype/dejavu/DejaVuSans.ttf";
  const fs::path original = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  ASSERT_FALSE(fs::is_symlink(demo.mac() / "Library/Fonts"));
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(system_font)));
  ASSERT_FALSE(fs::equivalent(system_font, original));
  auto before = paths();
  EXPECT_TRUE(before.count(system_font.string()));
  EXPECT_TRUE(all_in_the_demo_tree(before));

  auto added = demo.user_dir() / "Library/Fonts/Added-Bold.otf";
  fs::copy_file("/usr/share/fonts/opentype/cantarell/Cantarell-Bold.otf", added);
  EXPECT_TRUE(eventually([&] { return paths().count(added.string()) > 0; }));
  fs::remove(system_font);
  EXPECT_TRUE(eventually([&] { return paths().count(system_font.string()) == 0; }));
  EXPECT_TRUE(fs::exists(original));

  auto after = paths();
  EXPECT_TRUE(all_in_the_demo_tree(after));
  EXPECT_EQ(after.size(), before.size());  // one added, one removed, none under a second name
}

}  // namespace
}  // namespace fontdock::e2e
