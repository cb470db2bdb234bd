#pragma once
// A small Mac tree under a temporary FONTDOCK_MAC_ROOT with the console user
// "alice", whose home the process finds through its working directory.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// No console user: the working directory lies outside /Users and a stand-in
// scutil answers a name that is not UTF-8 text.
class NoHome {
 public:
  NoHome() : root_(make_temp_dir("nohome")), old_cwd_(std::filesystem::current_path()) {
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    std::filesystem::create_directories(root_ / "bin");
    {
      std::ofstream script(root_ / "bin/scutil");
      script << "#!/bin/sh\nprintf 'Name : \\377\\376\\n'\n";
    }
    std::filesystem::permissions(root_ / "bin/scutil", std::filesystem::perms::owner_all);
    setenv("PATH", ((root_ / "bin").string() + ":" + old_path_).c_str(), 1);
    setenv("FONTDOCK_MAC_ROOT", root_.c_str(), 1);
    std::filesystem::current_path(root_);
  }
  ~NoHome() {
    std::filesystem::current_path(old_cwd_);
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("FONTDOCK_MAC_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path old_cwd_;
  std::string old_path_;
};

}  // namespace fontdock::test
