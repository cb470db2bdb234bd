/*
 * Reads the web origins a user allows from a file, brings them to one spelling and writes them
 * back. WhiteList::load starts from the built-in origins; read_lines then splits the file in its
 * own encoding and passes each non-blank, decodable line through origin_line to web_origin.
 * Accepted lines go into hosts, the others into kept_lines, so that file_text can put them back
 * when save rewrites the file. A path marked as held in utils blocks save until ready_for_change
 * has read the file again and merged it.
 */
#include "server/context/white_list.hpp"

#include "server/utils/home_dir.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/text.hpp"
#include "server/utils/user_file.hpp"

#include <boost/url/ipv6_address.hpp>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "server/utils/debug_form.hpp"

namespace fontdock::context {
namespace {
constexpr std::string_view kTarget = "vellox_service_core::server::context::white_list";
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

namespace {

constexpr std::string_view kExample = "like https://design.example.com";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An empty origin is the mark of refusal: read_lines tests that field, not the reason.
WebOrigin refuse(std::string why) { return {{}, std::move(why)}; }

// Compressed as browsers write it: the first longest run of two or more zero
// pieces becomes "::", pieces in lower-case hex without leading zeros.
std::string ipv6_text(const boost::urls::ipv6_address& address) {
  auto bytes = address.to_bytes();
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  // run_at 8 means no run was found, as the writing loop never reaches it. run_len starts at 1 and
  // must be exceeded, so a single zero piece stays "0" and the first of two equally long runs
  // wins.
  std::size_t run_at = 8, run_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > run_len) run_at = i, run_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == run_at) {
      // The piece before has already written its own colon, so one more makes "::"; at the start
      // both are needed. 2001:db8:0:0:0:0:0:1 writes "2001:", "db8:" and ":", skips the five zero
      // pieces and writes "1", giving 2001:db8::1.
      out += i == 0 ? "::" : ":";
      i += run_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i < 7) out += ':';
  }
  return out + "]";
}

// A host whose last label is a number is read by browsers as an IPv4 address
// in any of several spellings; only the one they send back is taken.
bool ends_in_number(std::string_view host) {
  // A closing dot is set aside here but not in is_dotted_quad, so "1.2.3.4." counts as a number
  // and is then refused for its empty fifth part.
  if (host.ends_with('.')) host.remove_suffix(1);
  auto label = host.substr(host.rfind('.') + 1);
  if (label.empty()) return false;
  if (label.starts_with("0x") || label.starts_with("0X")) return true;
  for (char c : label)
    if (!is_digit(c)) return false;
  return true;
}

bool is_dotted_quad(std::string_view host) {
  int parts = 0;
  while (true) {
    auto dot = host.find('.');
    auto part = host.substr(0, dot);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars must use up the whole part, so "1a" fails, and a leading zero is refused because
    // browsers read "010" as octal 8. "127.1" passes part by part but fails the count of four.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 255 ||
        (part.size() > 1 && part[0] == '0'))
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool is_scheme(std::string_view scheme) {
  if (scheme.empty() || !(lower(scheme[0]) >= 'a' && lower(scheme[0]) <= 'z')) return false;
  for (char c : scheme)
    if (!(is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'z') || c == '+' || c == '-' || c == '.')) return false;
  return true;
}

// The schemes of the web, whose hosts browsers lower-case and whose default
// port they leave out: that port.
std::optional<unsigned> web_default_port(std::string_view scheme) {
  // The comparison is with lower case, so web_origin lowers the scheme first. A scheme without a
  // value here keeps its host's case and any port number given.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

WebOrigin web_origin(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return refuse(fmt::format("write the scheme and the host, {}", kExample));
  if (!is_scheme(text.substr(0, sep)))
    return refuse("a scheme begins with a letter and holds only letters, digits, \"+\", \"-\" and \".\"");
  std::string scheme;
  for (char c : text.substr(0, sep)) scheme += lower(c);
  const auto default_port = web_default_port(scheme);
  const bool web = default_port.has_value();
  auto rest = text.substr(sep + 3);
  auto end = rest.find_first_of("/?#\\");
  if (end != std::string_view::npos)
    return refuse("remove everything after the host and port (an origin has no path, query or fragment)");
  if (rest.find('@') != std::string_view::npos) return refuse("an origin has no user name or password");

  std::string_view host = rest, port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return refuse("the IPv6 address has no closing \"]\"");
    host = rest.substr(0, close + 1);
    auto after = rest.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return refuse("only a port may follow the host");
    if (!after.empty()) port = after.substr(1);
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    // Splitting at the last colon leaves the others of an unbracketed IPv6 address in host, where
    // the character check refuses them: "::1" gives host "::" and port "1".
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }

  std::string origin = scheme + "://";
  if (host.starts_with('[')) {
    auto address = boost::urls::parse_ipv6_address(host.substr(1, host.size() - 2));
    if (!address) return refuse("the IPv6 address between \"[\" and \"]\" is not valid");
    origin += ipv6_text(*address);
  } else {
    if (host.empty()) return refuse(fmt::format("the host is missing, {}", kExample));
    for (char c : host) {
      if (static_cast<unsigned char>(c) >= 0x80)
        return refuse("write a host name outside ASCII in its \"xn--\" form");
      if (!(is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'z') || c == '-' || c == '.' || c == '_'))
        return refuse(fmt::format("{} cannot stand in a host name", utils::dbg(std::string(1, c))));
    }
    if (web && ends_in_number(host) && !is_dotted_quad(host))
      return refuse("write an IPv4 address as four decimal numbers from 0 to 255, like 127.0.0.1");
    for (char c : host) origin += web ? lower(c) : c;
  }

  // An empty port after the colon counts as none, as browsers read it.
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || p != port.data() + port.size() || value > 65535)
      return refuse("the port must be a number from 0 to 65535");
    if (value != default_port) origin += ":" + std::to_string(value);
  }
  return {std::move(origin), {}};
}

WebOrigin origin_line(std::string_view line) {
  if (line.ends_with('/')) line.remove_suffix(1);
  return web_origin(line);
}

namespace {

// The lines of a file's text in its encoding: split at line feeds (the code
// unit 0x0A), still in that encoding.
std::vector<std::string_view> split_in_form(std::string_view body, const utils::TextForm& form) {
  // Steps by whole code units, so a line feed's bytes that straddle two units do not split a line:
  // in two-byte little-endian text, 41 0A 00 01 holds 0A 00 but no line feed. The returned views
  // point into body, which must outlive them.
  const std::size_t unit = utils::code_unit_size(form);
  const std::string lf = utils::encode_text(form, "\n");
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i + unit <= body.size(); i += unit)
    if (body.compare(i, unit, lf) == 0) {
      out.push_back(body.substr(start, i - start));
      start = i + unit;
    }
  out.push_back(body.substr(start));
  return out;
}

void log_not_saved(const std::string& error) {
  log_error(kTarget, "Failed to write to whitelist config file: {}", error);
}

// Each line on its own: one that is not an origin, or not even text in the
// file's encoding, lets no page in, but takes no other line with it and stays
// in the file, which is the user's.
void read_lines(WhiteList& list, std::string_view bytes) {
  list.form = utils::text_form(bytes);
  const auto body = bytes.substr(utils::byte_order_mark(list.form).size());
  auto keep = [&list](WhiteList::KeptLine line) {
    if (std::find(list.kept_lines.begin(), list.kept_lines.end(), line) == list.kept_lines.end())
      list.kept_lines.push_back(std::move(line));
  };
  for (auto raw : split_in_form(body, list.form)) {
    auto text = utils::decode_text(list.form, raw);
    if (!text) {
      // The flag marks the text as undecoded bytes, which file_text writes back without encoding.
      keep({std::string(raw), true});
      continue;
    }
    auto line = utils::trim_whitespace(*text);
    if (line.empty()) continue;
    auto checked = origin_line(line);
    if (!checked.origin.empty()) list.hosts.insert(std::move(checked.origin));
    else keep({std::string(line), false});
  }
  if (list.kept_lines.empty()) return;
  std::vector<std::string> shown;
  for (const auto& line : list.kept_lines) shown.push_back(line.text);
  log_warn(kTarget, "[WhiteList] Lines of {} that are not origins allow nothing and stay in the file: {}",
           utils::dbg(list.file_path->string()), utils::dbg(shown));
}

}  // namespace

WhiteList WhiteList::load() {
  auto home = utils::get_home_dir();
  // Without a home directory there is no path: the list holds the built-in origins, and save
  // reports no error although it writes nothing.
  if (!home) return load_from(std::nullopt);
  return load_from(std::filesystem::path(*home) / ".whitelist.conf");
}

WhiteList WhiteList::load_from(std::optional<std::filesystem::path> file) {
  WhiteList list;
  for (auto o : BUILT_IN_ORIGINS) list.hosts.emplace(o);
  list.file_path = std::move(file);
  if (!list.file_path) return list;
  // Only nothing at all there means nothing was stored: the first save makes the file.
  auto found = utils::read_user_file(list.file_path->native());
  if (found.absent) return list;
  if (!found.problem.empty()) {
    // The list returned has the built-in origins alone; none of the file's lines are in
    // kept_lines, so writing it out now would lose them.
    utils::keep_unread(kTarget, "WhiteList", list.file_path->native(), found.problem, utils::Unread::stays,
                       {.moved = {}, .stays = "only the built-in origins are allowed, and no change is saved until "
                                              "it can be read"});
    return list;
  }
  read_lines(list, found.bytes);
  return list;
}

std::optional<std::string> WhiteList::ready_for_change() {
  if (!file_path) return std::nullopt;
  const std::string& path = file_path->native();
  if (!utils::held(path)) return std::nullopt;
  auto found = utils::read_user_file(path);
  if (!found.absent && !found.problem.empty()) {
    utils::hold(path, found.problem);
    auto error = *utils::held(path);
    log_not_saved(error);
    return error;
  }
  utils::release(path);
  if (!found.absent) {
    // The file's lines join the hosts already in memory and its form replaces the one in the list,
    // so the next save writes them back in that encoding.
    read_lines(*this, found.bytes);
    log_info(kTarget, "[WhiteList] {} can be read now: its origins are allowed", path);
  }
  return std::nullopt;
}

std::optional<std::string> WhiteList::save() const {
  if (!file_path) return std::nullopt;
  const std::string& path = file_path->native();
  // Checked before writing, because a held file may have lines this list does not contain, and the
  // rewrite would drop them.
  if (auto error = utils::held(path)) {
    log_not_saved(*error);
    return error;
  }
  // Written beside the old file and renamed over it, so a crash never leaves half a list.
  auto error = utils::write_user_file(path, file_text());
  if (!error) return std::nullopt;
  *error = path + ": " + *error;
  log_not_saved(*error);
  return error;
}

std::string WhiteList::file_text() const {
  std::string text(utils::byte_order_mark(form));
  const std::string lf = utils::encode_text(form, "\n");
  bool first = true;
  auto add = [&](std::string_view bytes) {
    if (!first) text += lf;
    first = false;
    text += bytes;
  };
  // Hosts come first, built-in ones included, then the kept lines, so the order and the blank
  // lines of the user's file are not preserved.
  for (const auto& h : hosts) add(utils::encode_text(form, h));
  for (const auto& line : kept_lines) add(line.raw ? line.text : utils::encode_text(form, line.text));
  return text;
}

std::vector<std::string> WhiteList::user_hosts() const {
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    bool built_in = false;
    // A user's line equal to a built-in origin is left out as well, since hosts does not record
    // where an entry came from.
    for (auto o : BUILT_IN_ORIGINS) built_in = built_in || h == o;
    if (!built_in) out.push_back(h);
  }
  return out;
}

}  // namespace fontdock::context
