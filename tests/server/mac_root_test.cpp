/*
 * Checks mac_path and to_mac_path against FONTDOCK_MAC_ROOT: a test sets or clears the root for
 * its own scope, maps paths one way or both, and the guard's destructor unsets the variable.
 */
#include "server/utils/mac_root.hpp"

#include <gtest/gtest.h>
#include <cstdlib>

using namespace fontdock::platform;

namespace {
struct RootEnv {
  explicit RootEnv(const char* v) {
    if (v) setenv("FONTDOCK_MAC_ROOT", v, 1); else unsetenv("FONTDOCK_MAC_ROOT");
  }
  ~RootEnv() { unsetenv("FONTDOCK_MAC_ROOT"); }
};
}  // namespace

TEST(MacRoot, UnsetKeepsPathsExact) {
  RootEnv env(nullptr);
  EXPECT_EQ(mac_path("/Library/Fonts"), "/Library/Fonts");
  EXPECT_EQ(to_mac_path("/Users/alice/x"), "/Users/alice/x");
}

TEST(MacRoot, MapsBothWays) {
  struct Case { const char* root; const char* mac; const char* real; };
  // A slash at the end of the root is not doubled, and "/" alone maps to the root with a slash.
  const Case cases[] = {
      {"/tmp/mac", "/Users/alice", "/tmp/mac/Users/alice"},
      {"/tmp/mac/", "/System/Library/Fonts", "/tmp/mac/System/Library/Fonts"},
      {"/tmp/mac", "/", "/tmp/mac/"},
  };
  for (const auto& c : cases) {
    RootEnv env(c.root);
    EXPECT_EQ(mac_path(c.mac), c.real) << c.root << " " << c.mac;
    EXPECT_EQ(to_mac_path(c.real), c.mac) << c.root << " " << c.real;
  }
}

TEST(MacRoot, PathsOutsideTheRootStayAsTheyAre) {
  RootEnv env("/tmp/mac");
  // /tmp/macx begins with the root's text but is another folder.
  EXPECT_EQ(to_mac_path("/tmp/macx/Users/a"), "/tmp/macx/Users/a");
  EXPECT_EQ(to_mac_path("/etc/passwd"), "/etc/passwd");
  EXPECT_EQ(mac_path("relative/x"), "relative/x");
}
