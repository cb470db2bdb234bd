#include "server/utils/heap.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>

namespace fontdock::utils {

void trim_heap_soon() {
  static std::atomic<std::uint64_t> calls{0};
  static std::atomic<bool> pending{false};
  calls.fetch_add(1, std::memory_order_relaxed);
  if (pending.exchange(true)) return;
  // A thread of its own, not the blocking pool's: the pool's shutdown waits
  // for its jobs, and the end of the service must not wait for this one.
  try {
    std::thread([] {
      // Once the calls have stopped for a second, and ten seconds on at the
      // latest: memory given back while uploads follow one another would only
      // be taken again, page by page.
      for (int waited = 0; waited < 10; ++waited) {
        const std::uint64_t seen = calls.load(std::memory_order_relaxed);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (calls.load(std::memory_order_relaxed) == seen) break;
      }
      pending = false;
      ::malloc_trim(0);
    }).detach();
  } catch (const std::system_error&) {
    pending = false;  // no thread to be had now: a later call tries again
  }
}

}  // namespace fontdock::utils
