/*
 * Replaces files through a locked temporary and a rename, clears away temporaries that earlier
 * runs left, and reads whole files. The lock links the first two: create_temp_file takes it,
 * write_file_atomic holds it until the temporary is renamed or removed, and remove_temp_files
 * deletes only what it can lock itself. The names link them too: temp_file_name and
 * is_current_temp_name build on the same constants, and a change to one form must reach both or
 * leftovers go unrecognised. Writing and reading report failures as error codes taken from errno.
 */
#include "server/utils/atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fontdock::utils {

namespace {

constexpr std::string_view kTempPrefix = ".fontdock-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempDigits = 16;

// False for an empty string, so a name with a missing number, such as ".svg--3.tmp", does not
// match.
bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return !s.empty();
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// "<pid>.<n>" or "<pid>-<n>" as earlier versions numbered their temporaries.
bool is_pid_counter(std::string_view s, char sep) {
  // Splits at the first separator; a second one lands in the right half and fails the digit test,
  // so "12.3" passes and "12.3.4" does not.
  auto at = s.find(sep);
  return at != std::string_view::npos && all_of(s.substr(0, at), is_digit) && all_of(s.substr(at + 1), is_digit);
}

bool is_current_temp_name(std::string_view name) {
  // The exact length, 10 + 16 + 4 = 30, is tested first, which keeps the substr below in range.
  return name.size() == kTempPrefix.size() + kTempDigits + kTempSuffix.size() && name.starts_with(kTempPrefix) &&
         name.ends_with(kTempSuffix) && all_of(name.substr(kTempPrefix.size(), kTempDigits), is_lower_hex);
}

bool is_rewrite_temp_name(std::string_view name, std::string_view file) {
  if (!name.starts_with('.')) return false;
  std::string_view rest = name.substr(1);
  // For file "config.json" and name ".config.json.tmp.12.3", rest without the file name is
  // ".tmp.12.3"; skipping the 5 characters of ".tmp." leaves "12.3" for the number check.
  return rest.starts_with(file) && rest.substr(file.size()).starts_with(".tmp.") &&
         is_pid_counter(rest.substr(file.size() + 5), '.');
}

// Must be called straight after the failing call, before another one can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::string temp_file_name() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char random[kTempDigits / 2];
  ::arc4random_buf(random, sizeof random);
  std::string name(kTempPrefix);
  for (unsigned char b : random) {
    // Each byte gives two digits, high half first: 0xa7 becomes "a7", so 8 bytes fill the 16
    // digits.
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  name += kTempSuffix;
  return name;
}

bool TempFolder::holds(std::string_view name) const {
  if (current && is_current_temp_name(name)) return true;
  // ".svg-" and ".tmp" cannot overlap, so a match has at least 9 characters and size() - 9 does
  // not wrap. ".svg-12-3.tmp" has 13, which leaves "12-3".
  if (previews && name.starts_with(".svg-") && name.ends_with(".tmp") &&
      is_pid_counter(name.substr(5, name.size() - 9), '-'))
    return true;
  if (uploads && name.starts_with(".upload-") && is_uuid_v4(name.substr(8))) return true;
  return std::any_of(rewritten.begin(), rewritten.end(),
                     [&](const std::string& file) { return is_rewrite_temp_name(name, file); });
}

bool is_temp_file_name(std::string_view name) {
  // The empty path is fine, as holds looks only at the flags and the rewritten names.
  static const TempFolder anywhere{
      {}, true, true, true, {"config.json", "fontInfo.json", "cacheFontItems2.json", ".whitelist.conf"}};
  return anywhere.holds(name);
}

bool is_uuid_v4(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_lower_hex(s[i])) return false;
  }
  // Index 14 opens the third group and index 19 the fourth; 8, 9, a and b are the hex digits whose
  // top two bits are 10.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

std::error_code create_temp_file(const std::filesystem::path& folder, TempFile& out) {
  // Without the ".", an empty folder would turn into a path under "/".
  const std::string dir = folder.empty() ? std::string(".") : folder.native();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir + "/" + temp_file_name();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      // Only a name clash is worth another random name; any other error would come back on each
      // attempt.
      if (errno == EEXIST) continue;
      return last_error();
    }
    ::flock(fd, LOCK_EX);
    // From here the caller owns the descriptor and must close it, which also releases the lock. On
    // failure out is left untouched.
    out.fd = fd;
    out.path = std::move(path);
    return {};
  }
  return std::make_error_code(std::errc::file_exists);
}

void remove_temp_files(const std::vector<TempFolder>& folders) {
  for (const auto& folder : folders) {
    std::error_code ec;
    // A folder that is missing or fails midway ends only its own loop; the sweep goes on with the
    // next one.
    for (std::filesystem::directory_iterator it(folder.path, ec), end; !ec && it != end; it.increment(ec)) {
      const auto& path = it->path();
      if (!folder.holds(path.filename().native())) continue;
      // A temporary that a running process still holds is not a leftover.
      int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      // Symbolic links end up here through O_NOFOLLOW. O_NONBLOCK keeps the open from hanging on a
      // FIFO that has a matching name.
      if (fd < 0) continue;
      struct stat st;
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        ::unlink(path.c_str());
      ::close(fd);
    }
  }
}

std::filesystem::path resolve_links(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  std::filesystem::path p = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    // A path that does not exist is returned as it is, without an error, so that a new file can be
    // written there.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    // Up to 40 links are followed; a 41st, or a loop, is an error.
    if (hops == 40) {
      ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
      return p;
    }
    auto target = std::filesystem::read_symlink(p, ec);
    if (ec) return p;
    // A relative target counts from the link's own folder.
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
}

std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view bytes, bool durable) {
  std::error_code ec;
  // Renaming over a link would replace the link itself, so the write goes to the file it ends at.
  const std::filesystem::path target = resolve_links(path, ec);
  if (ec) return ec;
  struct stat old;
  const bool replaces = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  TempFile tmp;
  // Created in the target's own folder, since rename does not work across file systems.
  if (auto e = create_temp_file(target.parent_path(), tmp)) return e;
  // A private file stays private.
  if (replaces && ::fchmod(tmp.fd, old.st_mode & 07777) != 0) ec = last_error();
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0 && !ec) {
    ssize_t n = ::write(tmp.fd, p, left);
    if (n < 0) {
      // An interrupted write leaves ec clear and tries the same bytes again; any other error ends
      // the loop through its condition.
      if (errno != EINTR) ec = last_error();
      continue;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Has to precede the rename, or a crash could leave the new name pointing at data that never
  // reached the disk.
  if (!ec && durable && ::fsync(tmp.fd) != 0) ec = last_error();
  if (!ec && ::rename(tmp.path.c_str(), target.c_str()) != 0) ec = last_error();
  // The rename is the last step that can fail, so on any error the old file is still whole and
  // only the temporary has to go.
  if (ec) ::unlink(tmp.path.c_str());
  // Closed only now, so the lock covers the temporary for its whole life.
  ::close(tmp.fd);
  return ec;
}

std::error_code read_to_end(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::error_code read_whole_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  const std::error_code ec = read_to_end(fd, out);
  ::close(fd);
  return ec;
}

}  // namespace fontdock::utils
