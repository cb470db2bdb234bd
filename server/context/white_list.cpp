#include "server/context/white_list.hpp"

#include "server/utils/home_dir.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/text.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace fontdock::context {
namespace {
constexpr std::string_view kTarget = "vellox_service_core::server::context::white_list";
}

std::string join_hosts(const std::unordered_set<std::string>& hosts) {
  std::string text;
  bool first = true;
  for (const auto& h : hosts) {
    if (!first) text += '\n';
    first = false;
    text += h;
  }
  return text;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (true) {
    auto nl = text.find('\n');
    auto line = utils::trim_whitespace(text.substr(0, nl));
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

WhiteList WhiteList::load() {
  auto home = utils::get_home_dir();
  if (!home) return load_from(std::nullopt);
  return load_from(std::filesystem::path(*home) / ".whitelist.conf");
}

WhiteList WhiteList::load_from(std::optional<std::filesystem::path> file) {
  WhiteList list;
  for (auto o : BUILT_IN_ORIGINS) list.hosts.emplace(o);
  list.file_path = std::move(file);
  if (!list.file_path) return list;
  std::error_code ec;
  auto st = std::filesystem::status(*list.file_path, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) return list;
  std::ifstream in(*list.file_path, std::ios::binary);
  if (!in) return list;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad() || !utils::is_valid_utf8(text.str())) return list;
  for (auto& line : split_lines(text.str())) list.hosts.insert(std::move(line));
  return list;
}

bool WhiteList::save() const {
  if (!file_path) return true;
  // Written beside the old file and renamed over it, so a crash never leaves half a list.
  if (auto ec = utils::write_file_atomic(*file_path, join_hosts(hosts))) {
    log_error(kTarget, "Failed to write to whitelist config file: {}", utils::io_error_text(ec));
    return false;
  }
  return true;
}

std::vector<std::string> WhiteList::user_hosts() const {
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    bool built_in = false;
    for (auto o : BUILT_IN_ORIGINS) built_in = built_in || h == o;
    if (!built_in) out.push_back(h);
  }
  return out;
}

}  // namespace fontdock::context
