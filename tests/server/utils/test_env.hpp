/*
 * Scoped guards that change process-wide state in the constructor and put it back in the
 * destructor, plus two binary-safe file helpers. SharedTempDir builds on the other two: a TempDir
 * owns the folder and a ScopedEnv publishes its path. Guards on the same variable or working
 * directory must end in reverse order of creation, since each restores what it found.
 */
#pragma once
// Small helpers for tests that touch the process environment, the working
// directory or temporary folders.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

namespace fontdock::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value unsets the variable for the scope.
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1); else unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("fdtest-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // Lets a folder whose owner permissions a test took away be deleted again; errors go to ec, so
    // the destructor does not throw over them.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A temporary folder that a re-executed death-test child shares with its
// parent: the parent makes it and names it in FD_TEST_DIR, the child reuses it.
class SharedTempDir {
 public:
  SharedTempDir() {
    if (const char* inherited = std::getenv("FD_TEST_DIR")) {
      path_ = inherited;
    } else {
      own_.emplace();
      path_ = own_->path();
    }
    env_.emplace("FD_TEST_DIR", path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  // Empty in the child, so only the parent deletes the folder.
  std::optional<TempDir> own_;
  std::filesystem::path path_;
  // Declared last, so destroyed first: the variable is restored before the folder goes.
  std::optional<ScopedEnv> env_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& p) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(p);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// A file that cannot be opened gives "", just like an empty one.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

}  // namespace fontdock::testing
