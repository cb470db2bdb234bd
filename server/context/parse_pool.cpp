/*
 * Creates one process-wide pool on first use, its size fixed once at two threads or more.
 */
#include "server/context/parse_pool.hpp"

#include "server/utils/env.hpp"

#include <algorithm>
#include <thread>

namespace fontdock::context {

std::size_t parse_pool_threads() {
  static const std::size_t n = std::max(2u, utils::usable_cpus());
  return n;
}

boost::asio::thread_pool& parse_pool() {
  static boost::asio::thread_pool pool(parse_pool_threads());
  return pool;
}

void shutdown_parse_pool() {
  // Without the stop, join would first run the queued jobs.
  parse_pool().stop();
  parse_pool().join();
}

}  // namespace fontdock::context
