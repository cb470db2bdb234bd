// scripts/install-deps against stand-ins of dpkg-query and apt-get that keep the installed
// packages in a file, as Debian would, including a package that one install removes.
#include <regex>
#include <set>
#include <thread>

#include "tests/src/service.hpp"

namespace fontdock::e2e {
namespace {

// apt-get's stand-in installs into $STATE except what $KEEPS_OUT names, and like Debian's
// lets Boost 1.81 displace SciPy and with it fontTools (where SciPy satisfied fontTools).
// Like Debian 12's apt it finds the dpkg lock or the lists lock held by another run: `install`
// then waits for up to DPkg::Lock::Timeout seconds (none by default), `update` never waits.
constexpr const char* kAptGet = R"(#!/bin/sh
timeout=0
while [ "$1" = -o ]; do
  case $2 in DPkg::Lock::Timeout=*) timeout=${2#*=} ;; esac
  shift 2
done
echo "$*" >>"$CALLS"
lock=$APT_STATE/dpkg/lock-frontend
[ "$1" = update ] && lock=$APT_STATE/lists/lock timeout=0
if ! flock -n "$lock" true && ! flock -w "$timeout" "$lock" true; then
  echo "E: Could not get lock $lock. It is held by another process" >&2
  exit 100
fi
[ "$1" = install ] || exit 0
shift
for p in "$@"; do
  case $p in -*) continue ;; esac
  case " $KEEPS_OUT " in *" $p "*) continue ;; esac
  echo "$p" >>"$STATE"
  if [ "$p" = libboost1.81-dev ]; then
    grep -vx -e python3-scipy -e python3-fonttools "$STATE" >"$STATE.new" || true
    mv "$STATE.new" "$STATE"
  fi
done
)";
constexpr const char* kAptConfig = R"(#!/bin/sh
echo "status='$APT_STATE/dpkg/status'"
echo "lists='$APT_STATE/lists/'"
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
    tool("apt-config", kAptConfig);
    fs::create_directories(dir_ / "apt/dpkg");
    fs::create_directories(dir_ / "apt/lists");
    tool("sudo", "#!/bin/sh\nexec \"$@\"\n");
    tool("npm", "#!/bin/sh\necho \"npm $*\" >>\"$CALLS\"\n");
    tool("node", "#!/bin/sh\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void tool(const std::string& name, const std::string& text) {
    write_file(dir_ / "bin" / name, text);
    fs::permissions(dir_ / "bin" / name, fs::perms::owner_all);
  }

  // Runs the script with these packages installed; its exit status and error output
  // (its standard output: said()).
  fontdock::testing::CommandResult run(const std::string& args, const std::set<std::string>& installed,
                             const std::string& keeps_out = "") {
    std::string state;
    for (const auto& p : installed) state += p + "\n";
    write_file(dir_ / "state", state);
    write_file(dir_ / "calls", "");
    return sh("PATH=" + quote((dir_ / "bin").string()) + ":\"$PATH\" STATE=" + quote((dir_ / "state").string()) +
              " CALLS=" + quote((dir_ / "calls").string()) + " KEEPS_OUT=" + quote(keeps_out) +
              " APT_STATE=" + quote((dir_ / "apt").string()) + " bash " +
              quote(PROJECT_SOURCE_DIR "/scripts/install-deps") + " " + args + " 2>&1 >" +
              quote((dir_ / "stdout").string()));
  }
  std::string said() const { return read_file(dir_ / "stdout"); }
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
  EXPECT_TRUE(now.count("libboost1.81-dev"));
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
  for (const char* p : {"g++", "cmake", "ninja-build", "libboost1.81-dev", "libspdlog-dev", "libcli11-dev",
                        "libcurl4-openssl-dev", "openssl", "curl"})
    EXPECT_TRUE(now.count(p)) << p;
  for (const char* p : {"libgtest-dev", "clang", "python3-fonttools", "nghttp2-client", "fonts-noto-cjk", "nodejs",
                        "npm", "libbenchmark-dev"})
    EXPECT_FALSE(now.count(p)) << p;
  EXPECT_EQ(read_file(dir_ / "calls").find("npm "), std::string::npos);
}

TEST_F(InstallDeps, InstallsOfBoostOnlyWhatTheBuildFinds) {
  // The components that CMakeLists.txt asks of Boost, besides its headers.
  std::smatch m;
  const auto cmake = read_file(PROJECT_SOURCE_DIR "/CMakeLists.txt");
  ASSERT_TRUE(std::regex_search(cmake, m, std::regex(R"(find_package\(Boost [^)]*COMPONENTS ([a-z_ ]+)\))")));
  std::set<std::string> wanted = {"libboost1.81-dev"};
  std::istringstream components(m[1].str());
  for (std::string c; components >> c;) wanted.insert("libboost-" + c + "1.81-dev");
  ASSERT_GT(wanted.size(), 1u);
  for (const auto& mode : {"", "--run", "--bench"}) {
    auto r = run(mode, {});
    EXPECT_EQ(r.status, 0) << mode << r.out;
    std::set<std::string> boost;
    for (const auto& p : installed())
      if (p.starts_with("libboost")) boost.insert(p);
    EXPECT_EQ(boost, wanted) << mode;
  }
}

// Another apt run holds a lock (a file of the stand-in's apt state) while the script starts, and
// lets go once the script has said that it waits (the file `said` holds the line `waiting`).
class HeldLock {
 public:
  HeldLock(const fs::path& lock, const fs::path& said, const std::string& waiting) {
    const fs::path ready = lock.string() + ".held";
    fs::remove(ready);
    // Bounded, so that a script that never says so cannot hang the test.
    const auto hold = "touch " + quote(ready.string()) + "; for i in $(seq 6000); do grep -qxF " + quote(waiting) +
                      " " + quote(said.string()) + " 2>/dev/null && exit 0; sleep 0.01; done";
    holder_ = std::thread([=] { sh("flock " + quote(lock.string()) + " sh -c " + quote(hold)); });
    while (!fs::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~HeldLock() { holder_.join(); }

 private:
  std::thread holder_;
};

TEST_F(InstallDeps, WaitsForAnotherAptRunToReleaseItsLock) {
  for (const auto& lock : {dir_ / "apt/lists/lock", dir_ / "apt/dpkg/lock-frontend"}) {
    const auto waiting = "install-deps: another apt or dpkg run holds " + lock.string() +
                         "; waiting for it (up to 5 minutes)";
    fs::remove(dir_ / "stdout");
    HeldLock held(lock, dir_ / "stdout", waiting);
    auto r = run("--run", {});
    EXPECT_EQ(r.status, 0) << lock << "\n" << r.out;
    EXPECT_NE(said().find(waiting + "\n"), std::string::npos) << said();
    EXPECT_TRUE(installed().count("libboost1.81-dev")) << lock;
  }
}

}  // namespace
}  // namespace fontdock::e2e
