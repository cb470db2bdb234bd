/*
 * Reads and replaces files so that one whose content could not be read is kept. A read looks at
 * the path, opens it, checks the open descriptor and only then takes the bytes. After a failed
 * read, keep_unread() either renames the file or enters it in a process-wide map, which
 * write_user_file() asks before it replaces anything. The map is guarded by its mutex and lives in
 * memory, so its entries end with the process.
 */
#include "server/utils/user_file.hpp"

#include "server/utils/atomic_file.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fontdock::utils {

namespace {

// Call it right after the failing call, before anything else can change errno. The generic
// category makes io_error_text() add the error number.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Why a file of this type cannot be read as one; empty for a regular file.
std::string not_a_file(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return io_error_text(std::make_error_code(std::errc::is_a_directory));
  if (S_ISFIFO(mode)) return "it is a FIFO, not a regular file";
  if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
  if (S_ISCHR(mode)) return "it is a character device, not a regular file";
  if (S_ISBLK(mode)) return "it is a block device, not a regular file";
  return "not a regular file";
}

// The files held, with why they could not be read.
struct Held {
  std::mutex mutex;
  std::map<std::string, std::string> files;
};
// Built on the first call, which the language makes safe between threads.
Held& held_files() {
  static Held held;
  return held;
}

}  // namespace

UserFileLook look_at_user_file(const std::string& path) {
  UserFileLook out;
  struct stat st;
  // lstat() does not follow a link, so one that leads nowhere counts as present with a problem,
  // not as absent.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) out.absent = true;
    else out.problem = io_error_text(last_error());
    return out;
  }
  if (::stat(path.c_str(), &st) != 0) {
    // Saved before resolve_links(), whose own system calls may change errno.
    const std::error_code error = last_error();
    std::error_code ec;
    const auto target = resolve_links(path, ec);
    // A volume that is not mounted, most likely: what it held is not gone.
    out.problem = ec ? io_error_text(error)
                     : "it links to " + target.native() + ", which cannot be reached: " + io_error_text(error);
    return out;
  }
  out.problem = not_a_file(st.st_mode);
  return out;
}

UserFileRead read_user_file(const std::string& path) {
  UserFileRead out;
  // Fills only the base part; `bytes` stays empty until the file is read.
  static_cast<UserFileLook&>(out) = look_at_user_file(path);
  if (out.absent || !out.problem.empty()) return out;
  // Without O_NONBLOCK a FIFO put here since the look would hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    out.problem = io_error_text(last_error());
    return out;
  }
  struct stat st;
  // fstat() describes the file that was opened, whatever lies at the path by now.
  if (::fstat(fd, &st) != 0) out.problem = io_error_text(last_error());
  else out.problem = not_a_file(st.st_mode);
  if (out.problem.empty())
    if (auto ec = read_to_end(fd, out.bytes)) out.problem = io_error_text(ec);
  ::close(fd);
  // A read that fails midway may leave a part behind; with a problem set, the caller gets no
  // bytes.
  if (!out.problem.empty()) out.bytes.clear();
  return out;
}

// Sets either `path` or `failure`, not both.
KeptBeside keep_beside(const std::string& file) {
  KeptBeside out;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    out.failure = "it cannot be reached";
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.failure = "not a file";
    return out;
  }
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  // The stamp counts whole seconds, so two moves within one second share this base and the loop
  // below tells them apart.
  const std::string base =
      file + std::string(kDamagedMark) + std::string(stamp, std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm));
  for (int n = 1; n < 100; ++n) {
    std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    // rename() would replace an existing file without a word, so a name is used only when lstat()
    // reports ENOENT. The names tried are the base, then "-2" to "-99".
    if (::lstat(name.c_str(), &st) == 0 || errno != ENOENT) continue;
    if (::rename(file.c_str(), name.c_str()) == 0) out.path = std::move(name);
    else out.failure = io_error_text(last_error());
    return out;
  }
  out.failure = "no free name beside it";
  return out;
}

std::string keep_unread(std::string_view target, std::string_view who, const std::string& path,
                        std::string_view why, Unread what, const GoesOn& goes_on) {
  std::string left = "left as it is";
  struct stat st;
  if (what == Unread::beside && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto kept = keep_beside(path);
    if (!kept.path.empty()) {
      // The path is free now, so an earlier hold on it must go or the new file could not be
      // written.
      release(path);
      log_error(target, "[{}] Failed to read {}: {}; kept it as {}; {}", who, path, why, kept.path, goes_on.moved);
      return kept.path;
    }
    // No return here: a file that could not be moved is held below like one that stays.
    left += " (it could not be moved beside: " + kept.failure + ")";
  }
  hold(path, std::string(why));
  log_error(target, "[{}] Failed to read {}: {}; {} and not written over; {}", who, path, why, left, goes_on.stays);
  return {};
}

void hold(const std::string& path, std::string why) {
  auto& held = held_files();
  std::lock_guard lock(held.mutex);
  // A second hold on the same path replaces the reason. The key is the text of the path, so two
  // spellings of one file are two entries.
  held.files[path] = std::move(why);
}

std::optional<std::string> held(const std::string& path) {
  auto& held = held_files();
  std::lock_guard lock(held.mutex);
  auto it = held.files.find(path);
  if (it == held.files.end()) return std::nullopt;
  return fmt::format("{} could not be read ({}) and is not written over", path, it->second);
}

void release(const std::string& path) {
  auto& held = held_files();
  std::lock_guard lock(held.mutex);
  held.files.erase(path);
}

// A held path is refused with the text from held(), before the disk is touched.
std::optional<std::string> write_user_file(const std::string& path, std::string_view bytes, bool durable) {
  if (auto error = held(path)) return error;
  if (auto ec = write_file_atomic(path, bytes, durable)) return io_error_text(ec);
  return std::nullopt;
}

}  // namespace fontdock::utils
