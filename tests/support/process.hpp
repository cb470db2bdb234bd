#pragma once
// Test helpers: free loopback ports and running commands with their output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <random>
#include <string>
#include <vector>

namespace fontdock::testing {

// The address 127.0.0.1:port.
inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Distinct ports that were free a moment ago. They are drawn at random below
// the ephemeral range, so tests running side by side rarely meet, and those
// that do can tell (the loser's listener fails) and draw again.
inline std::vector<std::uint16_t> free_ports(std::size_t n) {
  static std::mt19937 rng{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
  std::vector<int> fds;
  std::vector<std::uint16_t> ports;
  while (ports.size() < n) {
    auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(20000, 32000)(rng));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
    ports.push_back(port);
  }
  for (int fd : fds) ::close(fd);
  return ports;
}

inline std::uint16_t free_port() { return free_ports(1)[0]; }

struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs a shell command and returns its exit status and standard output.
inline CommandResult sh(const std::string& cmd) {
  CommandResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace fontdock::testing
