#include "server/context/parse_pool.hpp"

#include <algorithm>
#include <thread>

namespace fontdock::context {

boost::asio::thread_pool& parse_pool() {
  static boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

void shutdown_parse_pool() {
  parse_pool().stop();
  parse_pool().join();
}

}  // namespace fontdock::context
