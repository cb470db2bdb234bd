#pragma once
// One fontdock per data root: a second one would rescan and rewrite the
// first one's files before it failed on the taken ports.
#include <filesystem>
#include <string>

namespace fontdock::utils {

struct RootLock {
  enum class Result { locked, held, unsupported } result = Result::locked;
  std::string error;  // why the lock could not be taken (unsupported)
};

// Takes an exclusive lock on the data root folder itself, so that nothing is
// written for it, and keeps it for the life of the process; the system drops
// it when the process ends, also by kill -9. `held`: another process has it.
// `unsupported`: the folder cannot be locked (not readable, a file system
// without locks), which must not keep the service from starting.
RootLock lock_data_root(const std::filesystem::path& root);

}  // namespace fontdock::utils
