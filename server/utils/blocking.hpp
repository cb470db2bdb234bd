#pragma once
// The hop to the process-wide blocking pool and back.
//
//   auto bytes = co_await spawn_blocking([&] { return read_file(p); });
//
// The callable runs on a pool thread (file reads and writes, child processes,
// anything that would stall a worker); its result, or the exception it threw,
// is delivered back on the awaiting coroutine's own executor. The hop is not
// cancellable: the coroutine always waits for the callable to finish, so
// references it captured stay valid. The pool grows on demand up to
// kMaxBlockingThreads threads and keeps idle threads for reuse.
//
// A coroutine running on an executor from with_blocking_share() has its jobs
// counted against that share: past its bound they wait, holding no thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace fontdock::utils {

inline constexpr std::size_t kMaxBlockingThreads = 512;

namespace detail {
// Runs job on the pool and resumes on the caller's executor; job must not throw.
boost::asio::awaitable<void> hop_blocking(std::function<void()> job);
}  // namespace detail

// Runs f on the pool without waiting (fire and forget); f must not throw.
void post_blocking(std::function<void()> f);

// The part of the pool one owner (a connection) may hold: at most `limit` of
// its jobs run at once, the rest wait in order for one of them to end.
class BlockingShare;
std::shared_ptr<BlockingShare> make_blocking_share(std::size_t limit);

// An executor that runs everything on `inner` and counts the blocking jobs of
// the coroutines it runs against `share`.
boost::asio::any_io_executor with_blocking_share(boost::asio::any_io_executor inner,
                                                 std::shared_ptr<BlockingShare> share);

// Waits until every job queued so far has finished, then stops the pool's
// threads. Later jobs start new threads.
void shutdown_blocking_pool();

// (The hop is bound to a named local first: g++ 12 mishandles owning
// temporaries inside co_await expressions.)
template <class F>
auto spawn_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    auto hop = detail::hop_blocking([&] {
      try {
        f();
      } catch (...) {
        error = std::current_exception();
      }
    });
    co_await std::move(hop);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    auto hop = detail::hop_blocking([&] {
      try {
        result.emplace(f());
      } catch (...) {
        error = std::current_exception();
      }
    });
    co_await std::move(hop);
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}

}  // namespace fontdock::utils
