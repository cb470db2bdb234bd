/*
 * Creates the process-wide pools, each on the first call of its function, and returns the same
 * object from then on. Initializing a local static is thread-safe, so racing first calls still
 * build just one.
 */
#include "server/utils/shares.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace fontdock::shares {

namespace {

std::size_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? std::size_t(-1) : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

// Each of these is never destroyed: handlers may still run while the process ends.

utils::Slots& upload_places() {
  static auto* places = [] {
    // A limit of 1024 gives 128 places, 64 of them for one connection; no limit at all ends at
    // 256.
    const std::size_t count = std::clamp<std::size_t>(open_file_limit() / 8, 4, 256);
    return new utils::Slots(count, count / 2);
  }();
  return *places;
}

utils::Room& upload_room() {
  static auto* room = new utils::Room(kUploadRoom, kUploadConnectionShare);
  return *room;
}

utils::Room& body_room() {
  static auto* room = new utils::Room(kBodyRoom, kConnectionWindowShare);
  return *room;
}

utils::Room& header_room() {
  static auto* room = new utils::Room(kHeaderRoom, kHeaderShare);
  return *room;
}

utils::Room& handler_room() {
  // The share is 100 - 8 = 92, so a connection reaches 100 together with its own 8.
  static auto* room = new utils::Room(kHandlerRoom, kHandlersPerConnection - kHandlersOwn);
  return *room;
}

}  // namespace fontdock::shares
