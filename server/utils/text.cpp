#include "server/utils/text.hpp"

namespace fontdock::utils {

std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace fontdock::utils

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fontdock::utils {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space character ending at s[end-1], or 0.
std::size_t trailing_space(std::string_view s, std::size_t end) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    char32_t cp;
    std::size_t start = end - n;
    if (utf8_sequence(s, start, cp) == n) return is_unicode_space(cp) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_whitespace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    char32_t cp;
    std::size_t n = utf8_sequence(s, b, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t n = trailing_space(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return std::string(std::strerror(ec.value())) + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

namespace {

constexpr std::string_view kTempPrefix = ".fontdock-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempDigits = 16;

bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return !s.empty();
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// "<pid>.<n>" or "<pid>-<n>" as earlier versions numbered their temporaries.
bool is_pid_counter(std::string_view s, char sep) {
  auto at = s.find(sep);
  return at != std::string_view::npos && all_of(s.substr(0, at), is_digit) && all_of(s.substr(at + 1), is_digit);
}

bool is_legacy_temp_name(std::string_view name) {
  // The files that were written through ".<name>.tmp.<pid>.<n>".
  if (name.starts_with('.')) {
    for (std::string_view own : {"config.json", "fontInfo.json", "cacheFontItems2.json", ".whitelist.conf"}) {
      std::string_view rest = name.substr(1);
      if (rest.starts_with(own) && rest.substr(own.size()).starts_with(".tmp.") &&
          is_pid_counter(rest.substr(own.size() + 5), '.'))
        return true;
    }
  }
  if (name.starts_with(".svg-") && name.ends_with(".tmp") &&
      is_pid_counter(name.substr(5, name.size() - 9), '-'))
    return true;
  return name.starts_with(".upload-") && is_uuid_v4(name.substr(8));
}

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::string temp_file_name() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char random[kTempDigits / 2];
  ::arc4random_buf(random, sizeof random);
  std::string name(kTempPrefix);
  for (unsigned char b : random) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  name += kTempSuffix;
  return name;
}

bool is_temp_file_name(std::string_view name) {
  if (name.size() == kTempPrefix.size() + kTempDigits + kTempSuffix.size() && name.starts_with(kTempPrefix) &&
      name.ends_with(kTempSuffix) && all_of(name.substr(kTempPrefix.size(), kTempDigits), is_lower_hex))
    return true;
  return is_legacy_temp_name(name);
}

bool is_uuid_v4(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_lower_hex(s[i])) return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

std::error_code create_temp_file(const std::filesystem::path& folder, TempFile& out) {
  const std::string dir = folder.empty() ? std::string(".") : folder.native();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir + "/" + temp_file_name();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return last_error();
    }
    ::flock(fd, LOCK_EX);
    out.fd = fd;
    out.path = std::move(path);
    return {};
  }
  return std::make_error_code(std::errc::file_exists);
}

void remove_temp_files(const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const auto& path = it->path();
      if (!is_temp_file_name(path.filename().native())) continue;
      // A temporary that a running process still holds is not a leftover.
      int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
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

std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  const std::filesystem::path target = resolve_links(path, ec);
  if (ec) return ec;
  struct stat old;
  const bool replaces = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  TempFile tmp;
  if (auto e = create_temp_file(target.parent_path(), tmp)) return e;
  // A private file stays private.
  if (replaces && ::fchmod(tmp.fd, old.st_mode & 07777) != 0) ec = last_error();
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0 && !ec) {
    ssize_t n = ::write(tmp.fd, p, left);
    if (n < 0) {
      if (errno != EINTR) ec = last_error();
      continue;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (!ec && ::fsync(tmp.fd) != 0) ec = last_error();
  if (!ec && ::rename(tmp.path.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) ::unlink(tmp.path.c_str());
  // Closed only now, so the lock covers the temporary for its whole life; the
  // data has reached the disk already.
  ::close(tmp.fd);
  return ec;
}

}  // namespace fontdock::utils
