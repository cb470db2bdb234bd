#include "server/utils/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace asio = boost::asio;
using fontdock::utils::spawn_blocking;

TEST(SpawnBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  asio::thread_pool workers(2);
  auto strand = asio::make_strand(workers);
  auto fut = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<std::pair<bool, bool>> {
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
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++done;
    });
  fontdock::utils::shutdown_blocking_pool();
  EXPECT_EQ(done.load(), 4);
  asio::io_context io;
  auto fut = asio::co_spawn(io, spawn_blocking([] { return 7; }), asio::use_future);
  io.run();
  EXPECT_EQ(fut.get(), 7);
}
