#pragma once
// What a search of the font folders reaches: one description that the
// start-up scan and the folder changes while running share, so that the
// catalogue lists the same files under the same paths either way.
//
// Every font folder is searched down to nine levels below it, links to
// folders and files followed. A folder reached by several paths (a second
// link to it, a link back up, a font folder inside another) is searched once,
// under its shortest path: fewest folders below a font folder, then fewest
// links, then the earlier font folder, then the path that sorts first. So a
// link loop adds nothing and each font file is found once.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fontdock::utils {

// Levels below a font folder whose folders are searched.
inline constexpr unsigned kSearchDepth = 9;

struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FolderId&) const = default;
};

struct ReachedFolder {
  std::string path;  // as the search names it: a font folder's own text, then entry names
  std::string real;  // absolute, links resolved; empty unless asked for
  FolderId id;
  unsigned depth = 0;   // levels below its font folder
  bool linked = false;  // reached through a link inside the font folders
};

// A font file found through a link, and the file the link ends at.
struct LinkedFile {
  std::string path;
  std::string real;
};

class FontReach {
 public:
  // Searches the folders in order. With `real`, the link-resolved path of
  // every folder and linked file is worked out as well.
  static FontReach search(const std::vector<std::string>& folders, bool real = false);

  std::vector<ReachedFolder> folders;  // in the order searched
  std::vector<std::string> files;      // the font files, each path once
  std::vector<LinkedFile> linked_files;  // with `real` only

  // The folder the search names by this path (compared by components).
  const ReachedFolder* at(std::string_view path) const;
  // The folder whose link-resolved path this is; needs `real`.
  const ReachedFolder* at_real(std::string_view real) const;
  // The paths of the font files that are links to the file at this
  // link-resolved path; needs `real`.
  std::vector<std::string> links_to(std::string_view real) const;

 private:
  std::unordered_map<std::string, std::size_t> by_path_;  // normal forms
  std::unordered_map<std::string, std::size_t> by_real_;
  std::unordered_multimap<std::string, std::size_t> links_by_real_;
};

}  // namespace fontdock::utils
