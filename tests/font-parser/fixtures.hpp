/*
 * Has a Python script fill a temporary folder with fonts on first use, and gives tests their paths
 * and bytes. fixture() goes through fixture_dir(), so asking for a path is enough to have the
 * script run. Fonts installed on the system are listed separately.
 */
#pragma once
// Test fonts generated once per test process with fontTools' FontBuilder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/font-parser/python_ref.hpp"

namespace fontdock::testing {

inline std::string scripts_dir() { return std::string(PROJECT_SOURCE_DIR) + "/tests/font-parser/scripts"; }

// Folder holding the generated fixtures; removed at process exit.
inline const std::filesystem::path& fixture_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "font-fixtures-XXXXXX").string();
    // mkdtemp() writes the final name over the X's, so `tmpl` holds the real path from here on.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    run_python(scripts_dir() + "/make_fixtures.py", tmpl + " 2>/dev/null");
    // Static because the exit handler can capture nothing, and built before the handler is
    // registered, so it is destroyed only after the handler has run.
    static const std::string keep = tmpl;
    std::atexit([] { std::filesystem::remove_all(keep); });
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

inline std::string fixture(const std::string& name) { return (fixture_dir() / name).string(); }

// A file that cannot be opened gives an empty vector, not an error.
inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The Debian font packages the tests read.
inline std::vector<std::string> system_font_files() {
  std::vector<std::string> out;
  for (const char* dir : {"/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/truetype/inter-vf",
                          "/usr/share/fonts/opentype/cantarell", "/usr/share/fonts/opentype/noto"}) {
    std::error_code ec;
    // With `ec`, a missing folder adds nothing instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.is_regular_file()) out.push_back(e.path().string());
  }
  // Directory order is unspecified; sorting keeps runs alike.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace fontdock::testing
