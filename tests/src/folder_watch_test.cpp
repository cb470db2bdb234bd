// The folder watcher through the running service: a font folder that goes and
// comes back is followed by its path.
#include <boost/json.hpp>

#include <functional>
#include <set>

#include "tests/src/service.hpp"

namespace fontdock::e2e {
namespace {

namespace json = boost::json;

const fs::path kFonts = "/usr/share/fonts";

// Waits for a condition that a working service reaches in well under a second;
// the limit is only there to end a broken run.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

std::set<std::string> local_paths(const Service& s) {
  std::set<std::string> out;
  auto r = sh("curl -s " + quote(s.http("/local-fonts")));
  json::value faces = json::parse(r.out);
  for (const auto& face : faces.as_array()) out.insert(std::string(face.at("path").as_string()));
  return out;
}

TEST(FolderWatch, AUserFontFolderDeletedAndMadeAgainIsFollowed) {
  Service s;
  // The data root beside the user's font folder, not above it, so that only
  // the font folder's own registration can see it come back.
  s.set_workdir(s.mac_home() / "Applications/fontdock/bin");
  auto fonts = s.mac_home() / "Library/Fonts";
  fs::create_directories(fonts);
  fs::copy_file(kFonts / "opentype/cantarell/Cantarell-Regular.otf", fonts / "Cantarell-Regular.otf");
  s.start();
  ASSERT_TRUE(eventually([&] { return local_paths(s).count((fonts / "Cantarell-Regular.otf").string()) > 0; }))
      << s.log();

  fs::remove_all(fonts);
  fs::create_directory(fonts);
  auto fresh = fonts / "Cantarell-Bold.otf";
  fs::copy_file(kFonts / "opentype/cantarell/Cantarell-Bold.otf", fresh);
  EXPECT_TRUE(eventually([&] {
    auto paths = local_paths(s);
    return paths.count(fresh.string()) > 0 && paths.count((fonts / "Cantarell-Regular.otf").string()) == 0;
  })) << s.log();
  EXPECT_NE(s.log().find("[WatcherDirectories] Adding to fonts_local_map: " + fresh.string()), std::string::npos);
  // the route found the folder watched all along
  EXPECT_EQ(s.log().find("[local_fonts] Directories not being watched"), std::string::npos);
}

}  // namespace
}  // namespace fontdock::e2e
