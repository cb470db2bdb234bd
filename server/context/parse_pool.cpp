#include "server/context/parse_pool.hpp"

#include <algorithm>
#include <thread>

namespace fontdock::context {

boost::asio::thread_pool& parse_pool() {
  static boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace fontdock::context
