/*
 * Exercises the pool with real threads. Tasks report back through promises or an atomic counter,
 * and the tests compare this with Workers(), Idle() and the kernel's own thread count. State that
 * a worker changes after its task has ended is polled with a ten-second bound, because a finished
 * task does not mean the worker is idle yet.
 */
#include "net/worker_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <future>
#include <thread>

namespace zlk::net {
namespace {

using namespace std::chrono_literals;

// Linux lists one directory per thread under /proc/self/task, so this also counts threads that the
// pool no longer tracks.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The threads of this process once any helper threads of the runtime (the sanitizers
// start theirs with the first thread) exist.
size_t baselineThreads() {
  std::thread([] {}).join();
  return threadCount();
}

// Waits (real time, bounded) until `pred` holds.
template <class F>
bool eventually(F pred) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, for a predicate that came true during the final sleep.
  return pred();
}

TEST(WorkerPoolTest, AnIdleWorkerTakesTheNextTask) {
  WorkerPool pool;
  std::promise<std::thread::id> first, second;
  ASSERT_TRUE(pool.Run([&] { first.set_value(std::this_thread::get_id()); }));
  auto t1 = first.get_future().get();
  // The promise is set inside the task, before the worker puts itself on the idle list. Without
  // this wait the second Run could find no idle worker and start another.
  ASSERT_TRUE(eventually([&] { return pool.Idle() == 1; }));
  ASSERT_TRUE(pool.Run([&] { second.set_value(std::this_thread::get_id()); }));
  EXPECT_EQ(second.get_future().get(), t1);
  EXPECT_EQ(pool.Workers(), 1u);
}

TEST(WorkerPoolTest, ANewWorkerStartsOnlyWhenNoneIsIdle) {
  WorkerPool pool;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> secondRan;
  ASSERT_TRUE(pool.Run([released] { released.wait(); }));
  // The first worker is busy: the second task must not wait for it.
  ASSERT_TRUE(pool.Run([&] { secondRan.set_value(); }));
  // The bound turns a second task stuck behind the first into a failed check instead of a hang.
  EXPECT_EQ(secondRan.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pool.Workers(), 2u);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return pool.Idle() == 2; }));
}

TEST(WorkerPoolTest, IdleWorkersRetire) {
  size_t before = baselineThreads();
  WorkerPool pool(WorkerPool::Options{.idleTimeout = 10ms});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Run([] {}));
  EXPECT_TRUE(eventually([&] { return pool.Workers() == 0; }));
  // A retired worker's thread is joined by the next Run or by Shutdown.
  ASSERT_TRUE(pool.Run([] {}));
  pool.Shutdown();
  EXPECT_EQ(threadCount(), before);
}

TEST(WorkerPoolTest, RefusesBeyondItsBoundAndDropsTheTask) {
  WorkerPool pool(WorkerPool::Options{.maxWorkers = 1});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(pool.Run([released] { released.wait(); }));
  auto held = std::make_shared<int>(1);
  // The closure holds a second reference, so the count stays at 2 until the refused task is
  // destroyed.
  auto st = pool.Run([held] {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "start worker: all 1 workers busy");
  EXPECT_TRUE(st.error().Is(ErrorCode::kBusy));
  EXPECT_EQ(held.use_count(), 1);  // the refused task is gone already
  release.set_value();
}

TEST(WorkerPoolTest, WorkersRunOnSmallExplicitStacks) {
  WorkerPool pool;
  std::promise<size_t> size;
  ASSERT_TRUE(pool.Run([&] {
    pthread_attr_t attr;
    size_t s = 0;
    // Asks the running thread for its actual attributes, so the check covers what pthread_create
    // applied and not just what Run requested.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &s);
    pthread_attr_destroy(&attr);
    size.set_value(s);
  }));
  EXPECT_EQ(size.get_future().get(), WorkerPool::defaultStackSize());
}

TEST(WorkerPoolTest, ShutdownWaitsForRunningTasksAndJoinsEveryWorker) {
  size_t before = baselineThreads();
  std::atomic<int> done{0};
  {
    WorkerPool pool;
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(pool.Run([&] {
        std::this_thread::sleep_for(5ms);
        done.fetch_add(1);
      }));
    }
    pool.Shutdown();
    EXPECT_EQ(done.load(), 8);
    EXPECT_EQ(threadCount(), before);
    // The shutdown flag stays set, so Run keeps refusing. The destructor then calls Shutdown
    // again, which finds no workers left and returns.
    EXPECT_FALSE(pool.Run([] {}).has_value());
  }
}

}  // namespace
}  // namespace zlk::net
