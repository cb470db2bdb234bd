// scripts/install-deps against stand-ins of dpkg-query and apt-get that keep the installed
// packages in a file, as Debian would, including a package that one install removes.
#include <set>

#include "tests/src/service.hpp"

namespace fontdock::e2e {
namespace {

// apt-get's stand-in installs into $STATE except what $KEEPS_OUT names, and like Debian's
// lets Boost 1.81 displace SciPy and with it fontTools (where SciPy satisfied fontTools).
constexpr const char* kAptGet = R"(#!/bin/sh
echo "$*" >>"$CALLS"
[ "$1" = install ] || exit 0
shift
for p in "$@"; do
  case $p in -*) continue ;; esac
  case " $KEEPS_OUT " in *" $p "*) continue ;; esac
  echo "$p" >>"$STATE"
  if [ "$p" = libboost1.81-all-dev ]; then
    grep -vx -e python3-scipy -e python3-fonttools "$STATE" >"$STATE.new" || true
    mv "$STATE.new" "$STATE"
  fi
done
)";
constexpr const char* kDpkgQuery = R"(#!/bin/sh
for p; do
  case $p in -*) continue ;; esac
  grep -qxF -e "$p" "$STATE" && echo "$p install ok installed"
done
)";

class InstallDeps : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("install-deps-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    tool("apt-get", kAptGet);
    tool("dpkg-query", kDpkgQuery);
    tool("sudo", "#!/bin/sh\nexec \"$@\"\n");
    tool("npm", "#!/bin/sh\necho \"npm $*\" >>\"$CALLS\"\n");
    tool("node", "#!/bin/sh\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void tool(const std::string& name, const std::string& text) {
    write_file(dir_ / "bin" / name, text);
    fs::permissions(dir_ / "bin" / name, fs::perms::owner_all);
  }

  // Runs the script with these packages installed; its exit status and error output.
  fontdock::testing::CommandResult run(const std::string& args, const std::set<std::string>& installed,
                             const std::string& keeps_out = "") {
    std::string state;
    for (const auto& p : installed) state += p + "\n";
    write_file(dir_ / "state", state);
    write_file(dir_ / "calls", "");
    return sh("PATH=" + quote((dir_ / "bin").string()) + ":\"$PATH\" STATE=" + quote((dir_ / "state").string()) +
              " CALLS=" + quote((dir_ / "calls").string()) + " KEEPS_OUT=" + quote(keeps_out) + " bash " +
              quote(PROJECT_SOURCE_DIR "/scripts/install-deps") + " " + args + " 2>&1 >/dev/null");
  }
  std::set<std::string> installed() const {
    std::set<std::string> out;
    std::istringstream in(read_file(dir_ / "state"));
    for (std::string p; std::getline(in, p);) out.insert(p);
    return out;
  }
  std::vector<std::string> installs() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "calls"));
    for (std::string c; std::getline(in, c);)
      if (c.rfind("install ", 0) == 0) out.push_back(c);
    return out;
  }

  fs::path dir_;
};

TEST_F(InstallDeps, InstallsAgainWhatAnInstallRemoved) {
  auto r = run("", {"python3-scipy", "python3-fonttools"});
  EXPECT_EQ(r.status, 0) << r.out;
  auto now = installed();
  EXPECT_TRUE(now.count("python3-fonttools"));
  EXPECT_TRUE(now.count("libboost1.81-all-dev"));
  auto calls = installs();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "install -y -qq --no-install-recommends python3-fonttools");

  // Nothing missing: nothing to install.
  r = run("", installed());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(installs().empty());
}

TEST_F(InstallDeps, StopsNamingWhatIsStillMissing) {
  auto r = run("", {"python3-scipy", "python3-fonttools"}, "python3-fonttools");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "install-deps: still missing after installing: python3-fonttools "
                   "(apt-get removed or did not install them)\n");
  EXPECT_FALSE(installed().count("python3-fonttools"));
}

TEST_F(InstallDeps, TheProgramsAloneNeedNoTestTool) {
  auto r = run("--run", {});
  EXPECT_EQ(r.status, 0) << r.out;
  auto now = installed();
  for (const char* p : {"g++", "cmake", "ninja-build", "libboost1.81-all-dev", "libspdlog-dev", "libcli11-dev",
                        "libcurl4-openssl-dev", "openssl", "curl"})
    EXPECT_TRUE(now.count(p)) << p;
  for (const char* p : {"libgtest-dev", "clang", "python3-fonttools", "nghttp2-client", "fonts-noto-cjk", "nodejs",
                        "npm", "libbenchmark-dev"})
    EXPECT_FALSE(now.count(p)) << p;
  EXPECT_EQ(read_file(dir_ / "calls").find("npm "), std::string::npos);
}

}  // namespace
}  // namespace fontdock::e2e
