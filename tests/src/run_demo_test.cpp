// `make run`'s script: demo Mac tree, TLS pair, and a service that answers.
#include <boost/json.hpp>

#include <functional>
#include <set>

#include "tests/src/service.hpp"

namespace fontdock::e2e {
namespace {

// scripts/run-demo started in the background on a demo tree of its own.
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
    stop();
    fs::remove_all(dir_);
  }

  // Starts the script; true once it says where fontdock listens.
  bool start() {
    auto cmd = "HTTP_PORT=" + http + " HTTPS_PORT=" + https + " bash " + quote(PROJECT_SOURCE_DIR "/scripts/run-demo") +
               " " + quote(PROJECT_BINARY_DIR) + " " + quote((dir_ / "demo").string()) + " >" + quote(out().string()) +
               " 2>&1 & echo $!";
    pid_ = std::stoi(sh(cmd).out);
    for (int i = 0; i < 500; ++i) {
      if (read_file(out()).find("fontdock listens on http://127.0.0.1:" + http + " and https://127.0.0.1:" + https) !=
          std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Ctrl-C's road: the script ends fontdock and waits for it.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    for (int i = 0; i < 200 && sh("curl -s http://127.0.0.1:" + http + "/").status == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  fs::path out() const { return dir_ / "out.txt"; }
  fs::path mac() const { return dir_ / "demo/mac"; }
  fs::path user_dir() const {
    fs::path user;
    for (const auto& e : fs::directory_iterator(mac() / "Users")) user = e.path();
    return user;
  }

  std::string http, https;

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

TEST(RunDemo, StartsFontdockInADemoTreeAndSaysWhereItListens) {
  Demo demo;
  const auto& http = demo.http;
  const auto& https = demo.https;
  EXPECT_TRUE(demo.start()) << read_file(demo.out());
  EXPECT_EQ(sh("curl -s http://127.0.0.1:" + http + "/current-version").out, R"({"fontdock":true,"version":"1.0.5"})");
  EXPECT_EQ(sh("curl -sk https://127.0.0.1:" + https + "/current-version").out, R"({"fontdock":true,"version":"1.0.5"})");
  EXPECT_EQ(sh("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + http + "/settings").out, "200");
  demo.stop();

  fs::path user_dir = demo.user_dir();
  auto key = user_dir / "Applications/fontdock/ssl/fontdock.key";
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::is_directory(demo.mac() / "Library/Fonts"));
  EXPECT_TRUE(fs::exists(user_dir / "Library/Fonts"));
  EXPECT_TRUE(fs::is_directory(user_dir / "Applications/fontdock/fontsInfo"));
}

TEST(RunDemo, FontsAddedToOrRemovedFromTheDemoTreeShowUnderTheirDemoPaths) {
  Demo demo;
  ASSERT_TRUE(demo.start()) << read_file(demo.out());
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
