#include "server/utils/root_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fontdock::utils {

RootLock lock_data_root(const std::filesystem::path& root) {
  // Never closed: the lock lives as long as the process. Not inherited by the
  // programs the service runs, which may outlive it.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {RootLock::Result::unsupported, std::strerror(errno)};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return {RootLock::Result::held, {}};
  return {RootLock::Result::unsupported, std::strerror(err)};
}

}  // namespace fontdock::utils
