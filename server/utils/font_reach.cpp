/*
 * Walks the font folders breadth first and records which folders and font files can be reached,
 * and under which path. Search handles one level at a time: it sorts the candidates, drops folders
 * already seen by device and inode, lists the rest and collects their sub-folders for the next
 * level. FontReach::search then indexes the result for the lookups at, at_real and links_to.
 * Because levels are finished in order, the first path that claims a folder is also one of its
 * shortest.
 */
#include "server/utils/font_reach.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <unordered_set>

#include "server/utils/get_font_dirs.hpp"
#include "server/utils/path_key.hpp"

namespace fontdock::utils {

namespace {

struct FolderIdHash {
  std::size_t operator()(const FolderId& id) const noexcept {
    return std::hash<ino_t>{}(id.ino) * 31 + std::hash<dev_t>{}(id.dev);
  }
};

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Gives an empty string when the path cannot be resolved.
std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// A folder on its way into the search, by one of the paths that reach it.
struct Candidate {
  std::string path;
  std::string real;
  FolderId id;
  unsigned links = 0;  // links on the way from its font folder
  std::size_t font_folder = 0;
};

// The order among the paths that reach folders at one level: the first path
// of a folder is the one it is listed under.
bool before(const Candidate& a, const Candidate& b) {
  // Example: at the same depth, a path through no link beats one through a link even if the latter
  // comes from an earlier font folder.
  if (a.links != b.links) return a.links < b.links;
  if (a.font_folder != b.font_folder) return a.font_folder < b.font_folder;
  return path_compare(a.path, b.path) < 0;
}

class Search {
 public:
  Search(FontReach& out, bool real) : out_(out), real_(real) {}

  void run(const std::vector<std::string>& folders) {
    std::vector<Candidate> level;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      const std::string& f = folders[i];
      struct stat st;
      // A path with an embedded NUL is skipped because c_str() would end there and stat would look
      // at a different, shorter path.
      if (f.find('\0') != std::string::npos || ::stat(f.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      level.push_back({f, real_ ? real_path(f) : std::string(), {st.st_dev, st.st_ino}, 0, i});
    }
    for (unsigned depth = 0; !level.empty(); ++depth) {
      std::stable_sort(level.begin(), level.end(), before);
      std::vector<Candidate> next;
      for (auto& c : level) {
        // The folder is marked as seen before its entries are read, so a link inside it that leads
        // back to it is not queued.
        if (!seen_.insert(c.id).second) continue;
        // Folders at depths 0 to 8 queue their sub-folders; at depth 9 just the files are taken.
        // list must run before the next line moves the paths out of c.
        list(c, depth < kSearchDepth, next);
        out_.folders.push_back({std::move(c.path), std::move(c.real), c.id, depth, c.links > 0});
      }
      level = std::move(next);
    }
  }

 private:
  void list(const Candidate& c, bool descend, std::vector<Candidate>& next) {
    DIR* dir = ::opendir(c.path.c_str());
    // A folder that cannot be opened still ends up in out_.folders, but contributes no files.
    if (!dir) return;
    while (struct dirent* ent = ::readdir(dir)) {
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      std::string child = join(c.path, name);
      if (ent->d_type == DT_REG) {
        if (is_font_file(child)) out_.files.push_back(std::move(child));
        continue;
      }
      if (ent->d_type != DT_DIR && ent->d_type != DT_LNK && ent->d_type != DT_UNKNOWN) continue;
      bool link = ent->d_type == DT_LNK;
      struct stat st;
      // Some file systems do not report an entry type, so lstat has to tell whether the entry
      // itself is a link.
      if (ent->d_type == DT_UNKNOWN) {
        if (::lstat(child.c_str(), &st) != 0) continue;
        link = S_ISLNK(st.st_mode);
      }
      // stat follows links, so a link to a folder or file is treated as its target, and a dangling
      // link is skipped here.
      if (::stat(child.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        const FolderId id{st.st_dev, st.st_ino};
        // An early filter only: two paths to one unseen folder may both be queued, and run() keeps
        // the better one after sorting.
        if (!descend || seen_.count(id)) continue;
        std::string real;
        // An entry that is no link needs no realpath call, since its parent's path is already
        // resolved.
        if (real_) real = link ? real_path(child) : join(c.real, name);
        next.push_back({std::move(child), std::move(real), id, c.links + (link ? 1u : 0u), c.font_folder});
      } else if (S_ISREG(st.st_mode) && is_font_file(child)) {
        // Must come before child is moved into files.
        if (link && real_) out_.linked_files.push_back({child, real_path(child)});
        out_.files.push_back(std::move(child));
      }
    }
    ::closedir(dir);
  }

  FontReach& out_;
  bool real_;
  std::unordered_set<FolderId, FolderIdHash> seen_;
};

}  // namespace

FontReach FontReach::search(const std::vector<std::string>& folders, bool real) {
  FontReach out;
  Search(out, real).run(folders);
  for (std::size_t i = 0; i < out.folders.size(); ++i) {
    // The maps hold indices, not pointers, so they stay valid when the FontReach is copied or
    // moved. emplace keeps the first entry for a key, which is the shallower folder.
    out.by_path_.emplace(normalize_path(out.folders[i].path), i);
    if (real) out.by_real_.emplace(out.folders[i].real, i);
  }
  for (std::size_t i = 0; i < out.linked_files.size(); ++i) out.links_by_real_.emplace(out.linked_files[i].real, i);
  return out;
}

// The returned pointer refers into folders and lasts only as long as that vector is left
// unchanged.
const ReachedFolder* FontReach::at(std::string_view path) const {
  auto it = by_path_.find(normalize_path(path));
  return it == by_path_.end() ? nullptr : &folders[it->second];
}

// Compares the text byte for byte, without normalizing it; after a search without real the index
// is empty and the result is null.
const ReachedFolder* FontReach::at_real(std::string_view real) const {
  auto it = by_real_.find(std::string(real));
  return it == by_real_.end() ? nullptr : &folders[it->second];
}

std::vector<std::string> FontReach::links_to(std::string_view real) const {
  std::vector<std::string> out;
  auto [from, to] = links_by_real_.equal_range(std::string(real));
  for (auto it = from; it != to; ++it) out.push_back(linked_files[it->second].path);
  return out;
}

}  // namespace fontdock::utils
