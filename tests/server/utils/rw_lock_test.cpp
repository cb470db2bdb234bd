/*
 * Checks a reader-writer lock for coroutines: arrival order, the try functions, cancellation,
 * grants that are never picked up, and exclusion across threads. Apart from the thread test, a
 * guard taken up front blocks the lock, tasks are spawned and polled until they wait, and then the
 * guard is released and the recorded log shows who got in when. That log needs no protection, as a
 * single thread runs the io_context.
 */
#include "server/utils/rw_lock.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace asio = boost::asio;
using fontdock::utils::RwLock;

namespace {

// Each post sends the coroutine to the back of the executor's queue, giving other ready tasks a
// turn while the caller still holds its lock.
asio::awaitable<void> yield_times(int n) {
  for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Each task takes the lock, notes it, yields a few turns, notes the release.
asio::awaitable<void> task(RwLock<int>& lock, bool write, std::string name, std::vector<std::string>& log) {
  // The guard lives to the end of its branch, so the "-" entry is written while the lock is still
  // held. Another task's "+" between the two entries thus means both were inside together.
  if (write) {
    auto g = co_await lock.write();
    log.push_back(name + "+");
    co_await yield_times(3);
    log.push_back(name + "-");
  } else {
    auto g = co_await lock.read();
    log.push_back(name + "+");
    co_await yield_times(3);
    log.push_back(name + "-");
  }
}

}  // namespace

TEST(RwLock, ServesWaitersInArrivalOrder) {
  struct Case {
    const char* kinds;  // r/w per task, in order of arrival, while a writer holds the lock
    std::vector<std::string> expected;
  };
  // In "rwr" the first reader goes in alone, because the writer behind it also stops the second
  // reader. In "rrw" both readers enter before either leaves, and the writer follows once both are
  // gone.
  const Case cases[] = {
      // A waiting writer holds back the reader that came after it.
      {"rwr", {"t0+", "t0-", "t1+", "t1-", "t2+", "t2-"}},
      // Readers in a row are let in together.
      {"rrw", {"t0+", "t1+", "t0-", "t1-", "t2+", "t2-"}},
      {"wrr", {"t0+", "t0-", "t1+", "t2+", "t1-", "t2-"}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    RwLock<int> lock;
    // Held while the tasks are spawned, so that they all have to queue and arrival order alone
    // decides.
    auto holder = lock.try_write();
    ASSERT_TRUE(holder);
    std::vector<std::string> log;
    std::string kinds = c.kinds;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      std::string name = "t";
      name += std::to_string(i);
      asio::co_spawn(io, task(lock, kinds[i] == 'w', name, log), asio::detached);
    }
    // Runs what is ready without blocking, which brings each task to its wait for the lock.
    io.poll();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(lock.mutex().status().waiting, kinds.size());
    holder.reset();
    // Clears a stopped state that poll may have left, in which run would return at once.
    io.restart();
    io.run();
    EXPECT_EQ(log, c.expected) << c.kinds;
    auto st = lock.mutex().status();
    EXPECT_EQ(st.readers, 0u);
    EXPECT_FALSE(st.writer);
  }
}

TEST(RwLock, TryLockDoesNotOvertakeAWaiter) {
  asio::io_context io;
  RwLock<int> lock;
  auto reader = lock.try_read();
  ASSERT_TRUE(reader);
  std::vector<std::string> log;
  asio::co_spawn(io, task(lock, true, "w", log), asio::detached);
  io.poll();
  // Only a reader holds the lock, so a read could be granted; refusing it keeps a stream of
  // readers from starving the writer.
  EXPECT_FALSE(lock.try_read());  // a writer waits: later readers queue behind it
  EXPECT_FALSE(lock.try_write());
  reader.reset();
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"w+", "w-"}));
  // The returned guard is dropped at once, so this only proves that the lock is free.
  EXPECT_TRUE(lock.try_write());
}

TEST(RwLock, CancelledWaiterLeavesTheQueueAndLetsReadersIn) {
  asio::io_context io;
  RwLock<int> lock;
  auto reader = lock.try_read();
  std::vector<std::string> log;
  asio::cancellation_signal cancel;
  std::string writer_result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          auto g = co_await lock.write();
          writer_result = "granted";
        } catch (const boost::system::system_error& e) {
          // A cancelled wait surfaces as an exception carrying operation_aborted, and no guard is
          // obtained.
          writer_result = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
        }
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, task(lock, false, "r", log), asio::detached);
  io.poll();
  EXPECT_TRUE(log.empty());  // the reader waits behind the writer
  // Terminal is the cancellation type that a coroutine started by co_spawn reacts to by default.
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(writer_result, "aborted");
  // The first reader guard is still held here, so the second reader got in because the writer left
  // the queue, not because the lock became free.
  EXPECT_EQ(log, (std::vector<std::string>{"r+", "r-"}));
  reader.reset();
  auto st = lock.mutex().status();
  EXPECT_EQ(st.waiting, 0u);
  EXPECT_EQ(st.readers, 0u);
  EXPECT_FALSE(st.writer);
}

TEST(RwLock, GrantIsReturnedWhenTheWaiterNeverRuns) {
  // Declared outside the block so that it outlives the io_context and the coroutine destroyed with
  // it.
  RwLock<int> lock;
  {
    asio::io_context io;
    auto holder = lock.try_write();
    std::vector<std::string> log;
    asio::co_spawn(io, task(lock, true, "w", log), asio::detached);
    io.poll();
    holder.reset();  // grant posted to io, which is destroyed before it runs
  }
  // Succeeds only if the grant came back when the waiting coroutine was destroyed; otherwise the
  // lock would stay taken for good.
  EXPECT_TRUE(lock.try_write());
}

TEST(RwLock, WritersExcludeEveryoneAcrossThreads) {
  asio::thread_pool pool(4);
  RwLock<int> lock(0);
  // Atomic because they watch the lock from inside it and must count correctly even if exclusion
  // fails.
  std::atomic<int> readers{0}, writers{0}, violations{0};
  std::atomic<int> done{0};
  const int kTasks = 400;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        pool,
        [&, i]() -> asio::awaitable<void> {
          if (i % 3 == 0) {
            auto g = co_await lock.write();
            // The writer announces itself first and then looks around: an earlier writer count
            // other than 0, or a reader still present, is a violation.
            if (writers.fetch_add(1) != 0 || readers.load() != 0) ++violations;
            // A plain int, so two writers at once could lose an increment and spoil the final sum.
            ++*g;
            // The coroutine may resume on another pool thread, so a lock can be released on a
            // thread other than the one that took it.
            co_await yield_times(1);
            // Lowered before the guard goes, so the next writer finds 0.
            writers.fetch_sub(1);
          } else {
            auto g = co_await lock.read();
            readers.fetch_add(1);
            if (writers.load() != 0) ++violations;
            co_await yield_times(1);
            readers.fetch_sub(1);
          }
          ++done;
        },
        asio::detached);
  }
  // Waits for the spawned tasks to finish, so the counters are final when read.
  pool.join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(violations.load(), 0);
  // Writers are the indices divisible by 3, from 0 to 399: (400 + 2) / 3 = 134, a division rounded
  // up.
  EXPECT_EQ(*lock.try_read().value(), (kTasks + 2) / 3);
}
