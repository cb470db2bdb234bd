#pragma once
// Where the service looks for fonts, which files count as fonts, and the source
// tag of a font file. Paths are byte strings kept exactly as built.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace fontdock::utils {

// A file counts as a font by its path alone; the content is never read.
bool is_font_file(std::string_view path);

// The system font folders, computed once on first use and never changed.
const std::vector<std::string>& SYSTEM_FONT_DIRS();
std::vector<std::string> get_system_font_dirs();

std::vector<std::string> get_user_font_dirs();
std::vector<std::string> find_ziyou_font_directories(std::string_view base, std::string_view prefix);
std::vector<std::string> find_ziyou_font_directories_with_fallback();
std::vector<std::string> get_ifonts_font_dirs();
std::optional<std::string> get_ziyou_data_dir();

// "system", "ziyou", "ifonts" or "user".
std::string get_font_tag(std::string_view path);
bool is_system_font(std::string_view path);

struct DirectoryGroup {
  std::string tag;
  std::vector<std::string> folders;
};

// Groups in the order user, system, custom, ziyou, ifonts; only the custom
// folders' paths are passed in.
std::vector<DirectoryGroup> get_font_directories(const std::vector<std::string>& custom_folders);

// The folders of get_font_directories in its order, for a home folder found
// before, without its log lines.
std::vector<std::string> font_folders(const std::vector<std::string>& custom_folders,
                                      const std::optional<std::string>& home);

// True when the path names the data root (compared component by component).
bool is_program_dir(std::string_view path);

// Font files in the folders and their sub-folders, each path once (see
// FontReach for what the search reaches).
std::unordered_set<std::string> get_font_paths(const std::vector<std::string>& folders);

}  // namespace fontdock::utils
