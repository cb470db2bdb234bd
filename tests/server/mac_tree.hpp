#pragma once
// A small Mac tree under a temporary FONTDOCK_MAC_ROOT with the console user
// "alice", whose home the process finds through its working directory.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace fontdock::test {

inline std::filesystem::path make_temp_dir(const std::string& name) {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() /
             ("fontdock-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

class MacTree {
 public:
  MacTree() : root_(make_temp_dir("mac")), old_cwd_(std::filesystem::current_path()) {
    std::filesystem::create_directories(home() + "/work");
    setenv("FONTDOCK_MAC_ROOT", root_.c_str(), 1);
    std::filesystem::current_path(home() + "/work");
  }
  ~MacTree() {
    std::filesystem::current_path(old_cwd_);
    unsetenv("FONTDOCK_MAC_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  MacTree(const MacTree&) = delete;
  MacTree& operator=(const MacTree&) = delete;

  std::string root() const { return root_.string(); }
  std::string home() const { return root_.string() + "/Users/alice"; }
  std::string real(const std::string& mac) const { return root_.string() + mac; }

 private:
  std::filesystem::path root_;
  std::filesystem::path old_cwd_;
};

// No console user: the working directory lies outside /Users and the
// console-user query finds nobody.
class NoHome {
 public:
  NoHome() : root_(make_temp_dir("nohome")), old_cwd_(std::filesystem::current_path()) {
    setenv("FONTDOCK_MAC_ROOT", root_.c_str(), 1);
    std::filesystem::current_path(root_);
  }
  ~NoHome() {
    std::filesystem::current_path(old_cwd_);
    unsetenv("FONTDOCK_MAC_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path old_cwd_;
};

}  // namespace fontdock::test
