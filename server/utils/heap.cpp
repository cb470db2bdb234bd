#include "server/utils/heap.hpp"

#include "server/utils/blocking.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace fontdock::utils {

void trim_heap_soon() {
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return;
  post_blocking([] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    pending = false;
    ::malloc_trim(0);
  });
}

}  // namespace fontdock::utils
