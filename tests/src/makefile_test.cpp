// The Makefile's `make run` and `make bridge`, started together on a fresh build folder.
#include "tests/src/service.hpp"

namespace fontdock::e2e {
namespace {

// cmake's stand-in notes each call. A call that finds another one at work in the build folder
// tells it so and notes the overlap; a call alone waits a moment for such a knock.
constexpr const char* kCmake = R"(#!/bin/sh
if mkdir "$CALLS.busy" 2>/dev/null; then
  for i in $(seq 200); do [ -e "$CALLS.knock" ] && break; sleep 0.01; done
  rm -f "$CALLS.knock"
  rmdir "$CALLS.busy"
else
  echo overlap >>"$CALLS"
  touch "$CALLS.knock"
fi
echo "cmake $*" >>"$CALLS"
)";
// Every package is installed: install-deps has nothing to do.
constexpr const char* kDpkgQuery = R"(#!/bin/sh
for p; do case $p in -*) ;; *) echo "$p install ok installed" ;; esac; done
)";

TEST(Makefile, RunAndBridgeStartedTogetherConfigureAndBuildOneAfterTheOther) {
  const fs::path dir = fs::temp_directory_path() / ("makefile-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  for (const auto& [name, text] : {std::pair{"cmake", kCmake}, std::pair{"dpkg-query", kDpkgQuery}}) {
    write_file(dir / "bin" / name, text);
    fs::permissions(dir / "bin" / name, fs::perms::owner_all);
  }
  const auto calls = dir / "calls";
  // The programs are never built here, so the start scripts end at once with status 1. Each make
  // is started as a user would start it, not as part of the make that runs the tests.
  const auto make = [&](const std::string& target) {
    return "env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C " + quote(PROJECT_SOURCE_DIR) + " BUILD_DIR=" + quote((dir / "build").string()) + " " +
           target + " >" + quote((dir / target).string()) + " 2>&1";
  };
  auto r = sh("export PATH=" + quote((dir / "bin").string()) + ":\"$PATH\" CALLS=" + quote(calls.string()) + "; " +
              make("run") + " & " + make("bridge") + " & wait");
  EXPECT_EQ(r.status, 0);
  const auto noted = read_file(calls);
  EXPECT_EQ(noted.find("overlap"), std::string::npos) << noted;
  std::istringstream lines(noted);
  int n = 0;
  for (std::string line; std::getline(lines, line);) n += line.rfind("cmake ", 0) == 0;
  EXPECT_EQ(n, 4) << noted;  // a configure and a build each
  EXPECT_NE(read_file(dir / "run").find("run-demo: "), std::string::npos) << read_file(dir / "run");
  EXPECT_NE(read_file(dir / "bridge").find("run-bridge: "), std::string::npos) << read_file(dir / "bridge");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace fontdock::e2e
