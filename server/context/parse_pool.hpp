#pragma once
// The pool that reads and parses font files, apart from the threads that
// serve connections, so every route keeps answering while a scan runs.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace fontdock::context {

boost::asio::thread_pool& parse_pool();
// How many threads parse_pool() runs.
std::size_t parse_pool_threads();

// Lets the jobs that run finish, drops those not started and ends the pool's
// threads. Call it before the runtime that awaits the jobs goes away.
void shutdown_parse_pool();

// Runs f on the parse pool; the caller resumes on its own executor with the
// result (or the exception f threw). Pass a named callable: GCC 12 may destroy
// a temporary with captures twice when it sits in a co_await expression.
template <class F>
auto on_parse_pool(F&& f) -> boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  return boost::asio::co_spawn(
      parse_pool().get_executor(),
      [f = std::forward<F>(f)]() mutable -> boost::asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          f();
          co_return;
        } else {
          co_return f();
        }
      },
      boost::asio::use_awaitable);
}

}  // namespace fontdock::context
