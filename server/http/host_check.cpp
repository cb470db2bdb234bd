/*
 * Decides whether a request's authority names this machine: the port is cut off, then the host is
 * compared with fixed loopback names and a process-wide list that certificate names are added to.
 */
#include "server/http/host_check.hpp"

#include "server/http/message.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace fontdock::http {
namespace {

// Guards the list below: checks share it, adding holds it alone, since push_back may move the
// strings under a reader.
std::shared_mutex names_mutex;
std::vector<std::string>& certificate_names() {
  static std::vector<std::string> names;
  return names;
}

// False for an empty string, so "localhost:" is refused.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits "host:port" / "[v6]:port" and returns the host part, or nullopt when the port is malformed.
std::optional<std::string_view> host_part(std::string_view authority) {
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto rest = authority.substr(close + 1);
    if (!rest.empty() && !(rest.starts_with(':') && all_digits(rest.substr(1)))) return std::nullopt;
    // The brackets stay on to match the fixed name: "[::1]:8443" gives "[::1]".
    return authority.substr(0, close + 1);
  }
  auto colon = authority.find(':');
  if (colon == std::string_view::npos) return authority;
  // IPv6 without brackets fails here: "::1" splits at its first colon, leaving ":1".
  if (!all_digits(authority.substr(colon + 1))) return std::nullopt;
  return authority.substr(0, colon);
}

}  // namespace

bool is_loopback_authority(std::string_view authority) {
  auto host = host_part(authority);
  // ":80" has a valid port but an empty host.
  if (!host || host->empty()) return false;
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"})
    if (iequals(*host, name)) return true;
  std::shared_lock lock(names_mutex);
  for (const auto& name : certificate_names())
    if (iequals(*host, name)) return true;
  return false;
}

void add_certificate_host_names(const std::vector<std::string>& names) {
  std::unique_lock lock(names_mutex);
  for (const auto& n : names)
    // A wildcard name would let any sub-domain through; only exact names count.
    if (!n.empty() && n.find('*') == std::string::npos) certificate_names().push_back(n);
}

}  // namespace fontdock::http
