#pragma once
// Helpers of the CFF tests: a sink that records path commands as text tokens,
// and a runner for the fontTools reference script.
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "font-parser/opentype/outline_sink.hpp"

namespace fontdock::opentype::testing {

struct PathOp {
  char op;  // M, L, Q, C, Z
  std::vector<float> v;
};

class RecordingSink : public OutlineSink {
 public:
  std::vector<PathOp> ops;
  void begin_contour(float x, float y) override { ops.push_back({'M', {x, y}}); }
  void add_line(float x, float y) override { ops.push_back({'L', {x, y}}); }
  void add_quadratic(float x1, float y1, float x, float y) override {
    ops.push_back({'Q', {x1, y1, x, y}});
  }
  void add_cubic(float x1, float y1, float x2, float y2, float x, float y) override {
    ops.push_back({'C', {x1, y1, x2, y2, x, y}});
  }
  void close_contour() override { ops.push_back({'Z', {}}); }

  std::string text() const {
    std::string s;
    for (const auto& op : ops) {
      if (!s.empty()) s += ' ';
      s += op.op;
      for (float f : op.v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, " %g", double(f));
        s += buf;
      }
    }
    return s;
  }
};

inline std::string reference_script() {
  return std::string(TEST_SOURCE_DIR) + "/opentype/reference.py";
}

// Runs the reference script with the given arguments and returns its standard output.
inline std::string run_reference(const std::string& args) {
  std::string cmd = "/usr/bin/python3 " + reference_script() + " " + args;
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 65536> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  if (pclose(p) != 0) out.clear();
  return out;
}

// The FontBuilder fixtures, generated once per test process.
inline const std::filesystem::path& fixture_dir() {
  struct Dir {
    std::filesystem::path path;
    Dir() : path(std::filesystem::temp_directory_path() / ("cff-fixtures-" + std::to_string(::getpid()))) {
      std::filesystem::create_directories(path);
      run_reference("cff-fixtures " + path.string());
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir;
  return dir.path;
}

}  // namespace fontdock::opentype::testing
