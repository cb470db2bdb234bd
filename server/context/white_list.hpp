#pragma once
// The allowed web origins: the design application's own origins plus those the
// user added, stored one per line in ".whitelist.conf" in the home folder.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "server/utils/charset.hpp"

namespace fontdock::context {

inline constexpr std::array<std::string_view, 4> BUILT_IN_ORIGINS = {
    "https://vellox.design",
    "https://www.vellox.design",
    "https://app.vellox.design",
    "https://beta.vellox.design",
};

struct WhiteList {
  // One line of the file that lets no page in: no origin, or not text in the
  // file's encoding (a Latin-1 comment in a UTF-8 file, say).
  struct KeptLine {
    std::string text;  // as UTF-8; or, when `raw`, the line's bytes as they were
    bool raw = false;
    bool operator==(const KeptLine&) const = default;
  };

  std::optional<std::filesystem::path> file_path;  // absent: kept in memory only
  std::unordered_set<std::string> hosts;
  // Every save writes them back, so the user's file loses nothing.
  std::vector<KeptLine> kept_lines;
  // The file's encoding, which saves keep: a file that a Windows editor wrote
  // in UTF-16 stays readable to it.
  utils::TextForm form;

  // The built-in origins plus the lines of the file in the home folder.
  static WhiteList load();
  // Same, with the file path given (absent: no file). A file that is there
  // but cannot be read (no permission, a folder, a FIFO, a link that leads
  // nowhere) is named in an ERROR line and held: only the built-in origins
  // are in force, and nothing is written over it.
  static WhiteList load_from(std::optional<std::filesystem::path> file);
  // Before a change: a file that could not be read is read again, and once
  // it can, the list is what it holds. The error text while it still cannot.
  std::optional<std::string> ready_for_change();
  // Writes every entry to the file; a failure is logged and its text given.
  // With no file the list lives in memory only, which is no failure.
  std::optional<std::string> save() const;
  // The entries that are not built-in origins.
  std::vector<std::string> user_hosts() const;
  // The file's bytes: the entries, then the kept lines, in the file's
  // encoding, joined by line feeds, none after the last.
  std::string file_text() const;
};

// The file's reading rule: split at line feeds, trim white space, skip empty lines.
std::vector<std::string> split_lines(std::string_view text);

// A text read as an origin, "scheme://host[:port]", the form in which browsers
// send the origin of a page, an extension or an app's web view. "null", "*",
// a bare host or a URL with a path would let the wrong pages in or never match.
struct WebOrigin {
  std::string origin;  // as browsers send it; empty when refused
  std::string error;   // why the text is not one; empty when accepted
};

// "scheme://host[:port]" as browsers serialise it: the scheme lower-cased, an
// IPv6 host compressed, the port in decimal. For the web's schemes (http,
// https, ws, wss, ftp) also the host lower-cased and the default port dropped,
// and an IPv4 address must be four decimal numbers; other schemes keep the
// host as written, since browsers do not agree on its case there (an
// extension's id, an app's name).
// Refused: user info, a path, query or fragment, hosts outside ASCII (write
// them as "xn--").
WebOrigin web_origin(std::string_view text);

// One line as the settings form and the file are read: a page's address
// often ends in "/", which is dropped once, then the rest must be an origin.
WebOrigin origin_line(std::string_view line);

}  // namespace fontdock::context
