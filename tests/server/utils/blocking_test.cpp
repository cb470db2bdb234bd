/*
 * Checks that blocking work leaves the coroutine's thread and that its outcome comes back. A
 * coroutine awaits spawn_blocking, the callable runs on another thread, and the coroutine resumes
 * on its own executor with the value or the exception. post_blocking queues work without a result,
 * and shutdown_blocking_pool waits for it. A share attached to an executor bounds how many of its
 * jobs run at once. The tests gather results through futures or atomics, and the locals captured
 * by reference must outlive the coroutines using them.
 */
#include "server/utils/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace asio = boost::asio;
using fontdock::utils::spawn_blocking;

TEST(SpawnBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  asio::thread_pool workers(2);
  auto strand = asio::make_strand(workers);
  auto fut = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<std::pair<bool, bool>> {
        // Read before the await, because afterwards the strand may continue on the other worker
        // thread. For the same reason the return is checked by asking the strand, not by comparing
        // thread ids.
        auto caller = std::this_thread::get_id();
        auto job_thread = co_await spawn_blocking([] { return std::this_thread::get_id(); });
        bool back_on_strand = strand.running_in_this_thread();
        co_return std::pair{job_thread != caller, back_on_strand};
      },
      asio::use_future);
  auto [elsewhere, back] = fut.get();
  EXPECT_TRUE(elsewhere);
  EXPECT_TRUE(back);
}

TEST(SpawnBlocking, DeliversValuesAndExceptions) {
  asio::io_context io;
  auto fut = asio::co_spawn(
      io,
      []() -> asio::awaitable<std::string> {
        std::string s = co_await spawn_blocking([] { return std::string("bytes"); });
        int calls = 0;
        // A job without a return value; the counter shows that it ran exactly once.
        co_await spawn_blocking([&] { ++calls; });
        try {
          co_await spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
          s += '|';
          s += e.what();
        }
        s += '|';
        s += std::to_string(calls);
        co_return s;
      },
      asio::use_future);
  // This thread alone serves the context, so the coroutine starts and resumes inside this call.
  // The text grows from "bytes" to "bytes|disk gone" and ends with the call count 1.
  io.run();
  EXPECT_EQ(fut.get(), "bytes|disk gone|1");
}

TEST(SpawnBlocking, ManyBlockingJobsRunAtOnce) {
  // Eight jobs that each wait for all the others can only finish if they run in parallel.
  asio::io_context io;
  std::atomic<int> arrived{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // With fewer than eight threads available, the jobs would spin here for good and the
          // test would hang instead of failing.
          co_await spawn_blocking([&] {
            ++arrived;
            while (arrived.load() < 8) std::this_thread::yield();
          });
          ++finished;
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(finished.load(), 8);
}

TEST(SpawnBlocking, ShutdownWaitsForQueuedJobsAndThePoolStillServesAfterwards) {
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i)
    fontdock::utils::post_blocking([&] {
      // The delay makes it likely that jobs are still pending when the shutdown begins, so a
      // shutdown that did not wait would leave done below 4.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++done;
    });
  fontdock::utils::shutdown_blocking_pool();
  EXPECT_EQ(done.load(), 4);
  asio::io_context io;
  // The awaitable is spawned directly, with no coroutine around it. It can finish only if jobs are
  // accepted again after the shutdown.
  auto fut = asio::co_spawn(io, spawn_blocking([] { return 7; }), asio::use_future);
  io.run();
  EXPECT_EQ(fut.get(), 7);
}

namespace {

// Reads the kernel's count for this process from Linux's /proc. "Threads:" has 8 characters, so
// substr(8) leaves the padding and the number, and stoi skips the padding. Without such a line the
// result is -1.
int process_threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Polls up to 2000 times, 5 ms apart, so it gives up after roughly ten seconds. The condition is
// evaluated once more for the result, so it should be one that stays true once reached.
template <class Pred>
bool wait_for(Pred pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
}

}  // namespace

TEST(BlockingShare, JobsPastTheBoundWaitWithoutAThreadAndAllRunInTheEnd) {
  asio::thread_pool workers(2);
  auto share = fontdock::utils::make_blocking_share(2);
  auto owner = fontdock::utils::with_blocking_share(asio::make_strand(workers), share);
  std::atomic<int> started{0}, running{0}, most{0}, finished{0}, on_owner{0};
  std::atomic<bool> release{false};
  // Taken once the workers exist, so that their two threads are already in the baseline.
  const int before = process_threads();
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i)
    asio::co_spawn(
        owner,
        [&]() -> asio::awaitable<void> {
          co_await spawn_blocking([&] {
            ++started;
            int now = ++running;
            // Raises most to now unless it is already as high. A failed exchange reloads m, so the
            // loop ends once this or another thread has stored a large enough value.
            for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --running;
          });
          // The executor must compare equal to the wrapped one, not just to the strand inside it;
          // otherwise later jobs would escape the bound.
          if ((co_await asio::this_coro::executor) == owner) ++on_owner;
          ++finished;
        },
        asio::detached);
  ASSERT_TRUE(wait_for([&] { return started == 2; }));
  // A broken bound would start more of them meanwhile, each on a thread of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(started.load(), 2);
  // Two running jobs may add two threads; the 38 waiting ones must not hold any.
  EXPECT_LE(process_threads(), before + 2);

  // Another owner's jobs do not queue behind a full share.
  auto other = asio::co_spawn(workers, spawn_blocking([] { return 5; }), asio::use_future);
  // Has to finish before release is set, while both places of the share are still taken.
  EXPECT_EQ(other.get(), 5);

  release = true;
  ASSERT_TRUE(wait_for([&] { return finished == kJobs; }));
  // Exactly 2 shows that the bound was never passed and also that the share was used in full.
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(on_owner.load(), kJobs) << "each coroutine resumes on the executor that carries the share";
}

TEST(BlockingShare, DeliversValuesAndExceptionsAndResumesOnTheWrappedStrand) {
  asio::thread_pool workers(2);
  auto strand = asio::make_strand(workers);
  auto owner = fontdock::utils::with_blocking_share(strand, fontdock::utils::make_blocking_share(1));
  auto fut = asio::co_spawn(
      owner,
      [&]() -> asio::awaitable<std::string> {
        std::string s = co_await spawn_blocking([] { return std::string("bytes"); });
        // Asks the inner strand, although the coroutine was spawned on the wrapper: wrapping must
        // keep the strand's guarantee that handlers do not overlap.
        s += strand.running_in_this_thread() ? "|strand" : "|elsewhere";
        try {
          co_await spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
          s += '|';
          s += e.what();
        }
        // A share of one still runs the next job after a failed one.
        s += '|' + std::to_string(co_await spawn_blocking([] { return 3; }));
        co_return s;
      },
      asio::use_future);
  EXPECT_EQ(fut.get(), "bytes|strand|disk gone|3");
}
