/*
 * Builds the lists of font folders, decides by path which files are fonts, and tags a font with
 * its source. The per-source helpers take the home folder as an argument, so the public getters
 * can look it up themselves while font_folders reuses one the caller already has. System folders
 * are computed once and shared; the other sources are worked out again at each call.
 * get_font_paths hands a folder list to FontReach, which in turn calls is_font_file for the files
 * it meets.
 */
#include "server/utils/get_font_dirs.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "server/utils/debug_form.hpp"
#include "server/utils/font_reach.hpp"
#include "server/utils/env.hpp"
#include "server/utils/home_dir.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/text.hpp"
#include "server/utils/mac_root.hpp"
#include "server/utils/path_key.hpp"

namespace fontdock::utils {

namespace {

constexpr std::string_view kTarget = "vellox_service_core::server::utils::get_font_dirs";


// Changes A to Z only, independent of the locale; other bytes, including those of multi-byte UTF-8
// characters, stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// Adds a slash unless the folder already ends with one. An empty folder gives an absolute path: ""
// and "Fonts" become "/Fonts".
std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string join_all(std::string base, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) base = join(base, p);
  return base;
}

// Follows links, so a dangling link counts as missing, as does a path that may not be looked up.
bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

void log_existence(const char* prefix, const std::vector<std::string>& dirs) {
  for (const auto& d : dirs)
    log_info(kTarget, "[{}] Directory {} exists: {}", prefix, dbg(d), exists(d));
}

}  // namespace

bool is_font_file(std::string_view path) {
  if (is_valid_utf8(path)) {
    std::string lower = ascii_lower(path);
    // Either word anywhere in the path, in any letter case, makes the file a font whatever its
    // extension. The folders below "VaruZaru" and "dodivuzad" that ziyou_dirs_of returns match
    // this way, so files there need no font extension.
    if (lower.find("varuzaru") != std::string::npos || lower.find("dodivuzad") != std::string::npos)
      return true;
  }
  // A path that is not valid UTF-8 skips the word test but is still judged by its extension.
  std::string normal = normalize_path(path);
  std::string_view name = normal;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == ".." || name == ".") return false;
  size_t dot = name.rfind('.');
  // A leading dot does not start an extension: ".ttf" is no font, while "a.TTF" is one and
  // "a.ttf.bak" is not, because the last dot decides.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext = ascii_lower(name.substr(dot + 1));
  return ext == "ttf" || ext == "otf" || ext == "ttc" || ext == "woff" || ext == "woff2";
}

std::vector<std::string> get_system_font_dirs() {
  std::vector<std::string> dirs;
  for (const char* d : {"/System/Library/AssetsV2", "/Library/Fonts", "/Network/Library/Fonts",
                        "/System/Library/Fonts", "/System Folder/Fonts"})
    dirs.push_back(platform::mac_path(d));
  log_info(kTarget, "[get_system_font_dirs] Detected system font directories: {}",
           dbg(dirs));
  log_existence("get_system_font_dirs", dirs);
  return dirs;
}

const std::vector<std::string>& SYSTEM_FONT_DIRS() {
  // Initialization of a local static is thread-safe and happens once, so the folders are also
  // logged just once through this path. The reference stays valid for the life of the process.
  static const std::vector<std::string> dirs = get_system_font_dirs();
  return dirs;
}

namespace {

std::vector<std::string> user_dirs_of(const std::optional<std::string>& home) {
  if (!home) return {};
  return {join_all(*home, {"Library", "Fonts"})};
}

std::vector<std::string> ziyou_dirs_of(const std::optional<std::string>& home) {
  std::vector<std::string> out;
  if (!home) return out;
  // This fixed folder is listed first whether or not it exists; a search skips it when it is
  // missing.
  out.push_back(join_all(*home, {"Library", "Application Support", "VaruZaru", "CoreSync",
                                 "plugins", "livetype", ".r"}));
  // The prefix "." picks the hidden folders directly below this one, in the order the directory
  // returns them.
  auto more = find_ziyou_font_directories(
      join_all(*home, {"Library", "Application Support", "dodivuzad"}), ".");
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return out;
}

std::vector<std::string> ifonts_dirs_of(const std::optional<std::string>& home) {
  if (!home) return {};
  return {join_all(*home, {"Library", "Application Support", "ifonts_client", "CoreSync", "font"})};
}

}  // namespace

std::vector<std::string> get_user_font_dirs() {
  auto home = get_home_dir();
  std::vector<std::string> dirs = user_dirs_of(home);
  // Without a home folder the list is empty; this is logged and the caller carries on with the
  // other sources.
  if (!home) log_info(kTarget, "[get_user_font_dirs] Failed to get home directory on macOS");
  log_info(kTarget, "[get_user_font_dirs] Detected user font directories: {}", dbg(dirs));
  log_existence("get_user_font_dirs", dirs);
  return dirs;
}

// Looks one level down only. A base that cannot be opened gives an empty list, and an empty prefix
// matches each folder whose name is valid UTF-8.
std::vector<std::string> find_ziyou_font_directories(std::string_view base, std::string_view prefix) {
  std::vector<std::string> out;
  std::string b(base);
  DIR* dir = ::opendir(b.c_str());
  if (!dir) return out;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    std::string child = join(b, name);
    struct stat st;
    // stat follows links, so a link to a folder qualifies as well.
    if (::stat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // For a name shorter than the prefix, substr returns the whole name, which then compares
    // unequal.
    if (!is_valid_utf8(name) || name.substr(0, prefix.size()) != prefix) continue;
    log_debug(kTarget, "[find_ziyou_font_directories] Found directory with prefix '{}': {}", prefix,
              dbg(child));
    out.push_back(std::move(child));
  }
  ::closedir(dir);
  return out;
}

std::vector<std::string> find_ziyou_font_directories_with_fallback() { return ziyou_dirs_of(get_home_dir()); }

std::vector<std::string> get_ifonts_font_dirs() { return ifonts_dirs_of(get_home_dir()); }

// Names the same folder that ziyou_dirs_of scans, without checking that it exists; empty when
// there is no home folder.
std::optional<std::string> get_ziyou_data_dir() {
  auto home = get_home_dir();
  if (!home) return std::nullopt;
  return join_all(*home, {"Library", "Application Support", "dodivuzad"});
}

bool is_program_dir(std::string_view path) {
  const std::string& root = ROOT_PATH->native();
  // The plain byte comparison settles the common case before the costlier comparison by
  // components.
  return path == root || path_equal(path, root);
}

bool is_system_font(std::string_view path) {
  for (const auto& d : SYSTEM_FONT_DIRS())
    if (path_starts_with(path, d)) return true;
  return false;
}

// The first match wins, in the order system, ziyou, ifonts. Fonts from custom folders have no tag
// of their own and come out as "user". For a path outside the system folders, the home folder is
// looked up and the ziyou folder read again at each call.
std::string get_font_tag(std::string_view path) {
  if (is_system_font(path)) return "system";
  for (const auto& d : find_ziyou_font_directories_with_fallback())
    if (path_starts_with(path, d)) return "ziyou";
  for (const auto& d : get_ifonts_font_dirs())
    if (path_starts_with(path, d)) return "ifonts";
  return "user";
}

std::vector<DirectoryGroup> get_font_directories(const std::vector<std::string>& custom_folders) {
  std::vector<DirectoryGroup> groups;
  // A copy, because the shared list must stay intact when this one is moved into its group.
  std::vector<std::string> system = SYSTEM_FONT_DIRS();
  groups.push_back({"user", get_user_font_dirs()});
  groups.push_back({"system", std::move(system)});
  groups.push_back({"custom", custom_folders});
  groups.push_back({"ziyou", find_ziyou_font_directories_with_fallback()});
  groups.push_back({"ifonts", get_ifonts_font_dirs()});
  // The debug form knows pairs and vectors but not DirectoryGroup, so the groups are converted for
  // the log, as in [("user", ["/home/a/Library/Fonts"]), ...].
  std::vector<std::pair<std::string, std::vector<std::string>>> shown;
  for (const auto& g : groups) shown.emplace_back(g.tag, g.folders);
  log_info(kTarget, "[get_font_directories] get font paths: {}", dbg(shown));
  return groups;
}

// The order must match get_font_directories, because FontReach prefers the earlier font folder
// when two paths to a folder tie on depth and links.
std::vector<std::string> font_folders(const std::vector<std::string>& custom_folders,
                                      const std::optional<std::string>& home) {
  std::vector<std::string> out = user_dirs_of(home);
  const auto& system = SYSTEM_FONT_DIRS();
  out.insert(out.end(), system.begin(), system.end());
  out.insert(out.end(), custom_folders.begin(), custom_folders.end());
  // Elements of an initializer list are const, so auto takes a copy of each group and the strings
  // are moved out of that copy.
  for (auto group : {ziyou_dirs_of(home), ifonts_dirs_of(home)})
    out.insert(out.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
  return out;
}

std::unordered_set<std::string> get_font_paths(const std::vector<std::string>& folders) {
  log_info(kTarget, "[get_font_paths] Scanning directories: {}", dbg(folders));
  // Resolved paths are not requested, which spares the realpath calls. Moving the files into the
  // set gives up the search order.
  auto reach = FontReach::search(folders);
  std::unordered_set<std::string> found(std::make_move_iterator(reach.files.begin()),
                                        std::make_move_iterator(reach.files.end()));
  log_info(kTarget, "[get_font_paths] Found {} font files", found.size());
  return found;
}

}  // namespace fontdock::utils
