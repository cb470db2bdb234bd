#pragma once
// Runs a reference script with Debian's Python (which carries fontTools) and
// returns what it printed.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

namespace fontdock::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

// Runs `script` with the given arguments; fails the test when it exits non-zero.
inline std::string run_python(const std::string& script, const std::string& args = "") {
  const std::string cmd = std::string(kPython) + " " + script + " " + args;
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  std::array<char, 65536> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int status = pclose(p);
  EXPECT_EQ(status, 0) << cmd;
  return out;
}

}  // namespace fontdock::testing
