// `make run`'s script: demo Mac tree, TLS pair, and a service that answers.
#include "tests/src/service.hpp"

namespace fontdock::e2e {
namespace {

TEST(RunDemo, StartsFontdockInADemoTreeAndSaysWhereItListens) {
  auto dir = fs::temp_directory_path() / ("fontdock-demo-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto ports = fontdock::testing::free_ports(2);
  auto http = std::to_string(ports[0]), https = std::to_string(ports[1]);
  auto out = dir / "out.txt";
  auto cmd = "HTTP_PORT=" + http + " HTTPS_PORT=" + https + " bash " + quote(PROJECT_SOURCE_DIR "/scripts/run-demo") + " " +
             quote(PROJECT_BINARY_DIR) + " " + quote((dir / "demo").string()) + " >" + quote(out.string()) +
             " 2>&1 & echo $!";
  auto pid = std::stoi(sh(cmd).out);
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = read_file(out).find("fontdock listens on http://127.0.0.1:" + http + " and https://127.0.0.1:" + https) !=
         std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(up) << read_file(out);
  EXPECT_EQ(sh("curl -s http://127.0.0.1:" + http + "/current-version").out, R"({"fontdock":true,"version":"1.0.5"})");
  EXPECT_EQ(sh("curl -sk https://127.0.0.1:" + https + "/current-version").out, R"({"fontdock":true,"version":"1.0.5"})");
  EXPECT_EQ(sh("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + http + "/settings").out, "200");
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  for (int i = 0; i < 200 && sh("curl -s http://127.0.0.1:" + http + "/").status == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  fs::path user_dir;
  for (const auto& e : fs::directory_iterator(dir / "demo/mac/Users")) user_dir = e.path();
  auto key = user_dir / "Applications/fontdock/ssl/fontdock.key";
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::is_symlink(dir / "demo/mac/Library/Fonts"));
  EXPECT_TRUE(fs::exists(user_dir / "Library/Fonts"));
  EXPECT_TRUE(fs::is_directory(user_dir / "Applications/fontdock/fontsInfo"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace fontdock::e2e
