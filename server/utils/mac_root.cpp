/*
 * Translates between Mac paths and their places under a root folder taken from the environment;
 * without such a root, both directions return their input unchanged.
 */
#include "server/utils/mac_root.hpp"

#include <cstdlib>

namespace fontdock::platform {

std::string mac_root() {
  const char* v = std::getenv("FONTDOCK_MAC_ROOT");
  if (!v || !*v) return {};
  std::string root(v);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // A root of only slashes shrinks to "/" and counts as unset.
  if (root == "/") return {};
  return root;
}

std::string mac_path(std::string_view absolute) {
  std::string root = mac_root();
  if (root.empty() || absolute.empty() || absolute.front() != '/') return std::string(absolute);
  return root + std::string(absolute);
}

std::string to_mac_path(std::string_view real) {
  std::string root = mac_root();
  if (root.empty() || real.size() < root.size() || real.substr(0, root.size()) != root)
    return std::string(real);
  std::string_view rest = real.substr(root.size());
  // The root folder itself is the Mac's "/".
  if (rest.empty()) return "/";
  if (rest.front() != '/') return std::string(real);  // "/rootx" is not under "/root"
  return std::string(rest);
}

}  // namespace fontdock::platform
