#include "base/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/fault.hpp"
#include "testing/fake_clock.hpp"

namespace zlk {
namespace {

using std::chrono::seconds;

// What a task's body did, for the test thread to wait on (bounded in real time).
class Journal {
 public:
  void Add(TimePoint t) {
    std::lock_guard lock(mu_);
    times_.push_back(t);
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return times_.size() >= n; });
  }
  std::vector<TimePoint> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TimePoint> times_;
};

class BackgroundTaskTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  const TimePoint t0_ = clock_.Now();
  Journal ticks_;
  Journal stops_;
};

TEST_F(BackgroundTaskTest, PeriodCountsOnTheClockFromTheEndOfTheRun) {
  BackgroundTask task("periodic", clock_);
  ASSERT_TRUE(task.StartEvery(
      seconds(60),
      [&] {
        ticks_.Add(clock_.Now());
        clock_.Advance(seconds(10));  // a run that takes ten seconds
        return true;
      },
      [&] { stops_.Add(clock_.Now()); }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(60));
  ASSERT_TRUE(ticks_.WaitFor(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Sixty seconds after the start of the first run is not yet sixty after its end.
  clock_.Advance(seconds(50));
  clock_.Advance(seconds(10));
  ASSERT_TRUE(ticks_.WaitFor(2));
  task.Stop();
  EXPECT_EQ(ticks_.Times(), (std::vector<TimePoint>{t0_ + seconds(60), t0_ + seconds(130)}));
  EXPECT_EQ(stops_.Times().size(), 1u);
}

TEST_F(BackgroundTaskTest, StopEndsTheWaitAtOnceAndRunsTheLastStep) {
  BackgroundTask task("waiting", clock_);
  ASSERT_TRUE(task.StartEvery(
      std::chrono::hours(1),
      [&] {
        ticks_.Add(clock_.Now());
        return true;
      },
      [&] { stops_.Add(clock_.Now()); }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  task.Stop();  // no time passes: only the stop can end the wait
  EXPECT_TRUE(ticks_.Times().empty());
  EXPECT_EQ(stops_.Times(), std::vector<TimePoint>{t0_});
  task.Stop();  // a second stop does nothing
}

TEST_F(BackgroundTaskTest, StopWaitsForTheRunningStep) {
  BackgroundTask task("running", clock_);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> sawStop{false};
  ASSERT_TRUE(task.StartEvery(
      seconds(1),
      [&] {
        ticks_.Add(clock_.Now());
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        sawStop = task.Stopping();
        return true;
      },
      [&] { stops_.Add(clock_.Now()); }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(1));
  ASSERT_TRUE(ticks_.WaitFor(1));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    task.Stop();
    stopped = true;
  });
  // Bounded poll on real time for the other thread's call (a sleep here never decides
  // the outcome: the step is held until `release`, whatever the timing).
  const auto limit = std::chrono::steady_clock::now() + seconds(20);
  while (!task.Stopping() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool stopping = task.Stopping();
  const bool stoppedEarly = stopped;  // the step cannot have returned: it waits for `release`
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_TRUE(stopping);
  EXPECT_FALSE(stoppedEarly);
  EXPECT_TRUE(sawStop);
  EXPECT_EQ(ticks_.Times().size(), 1u);
  EXPECT_EQ(stops_.Times().size(), 1u);  // the step ended; the stop then ended the wait
}

TEST_F(BackgroundTaskTest, AStepThatReturnsFalseEndsTheTask) {
  BackgroundTask task("once", clock_);
  ASSERT_TRUE(task.StartEvery(
      seconds(1),
      [&] {
        ticks_.Add(clock_.Now());
        return false;
      },
      [&] { stops_.Add(clock_.Now()); }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(1));
  EXPECT_TRUE(task.WaitForEnd(clock_.Now() + std::chrono::hours(1)));
  task.Stop();
  EXPECT_EQ(ticks_.Times().size(), 1u);
  EXPECT_TRUE(stops_.Times().empty());
}

TEST_F(BackgroundTaskTest, NudgeEndsOneWaitAndIsKeptUntilTheNextWait) {
  BackgroundTask task("nudged", clock_);
  std::vector<bool> results;  // written by the body, read after Stop
  task.Nudge();               // before the body waits: kept for its first wait
  ASSERT_TRUE(task.Start([&] {
    const TimePoint far = clock_.Now() + std::chrono::hours(1);
    results.push_back(task.WaitUntil(far));  // the early nudge
    ticks_.Add(clock_.Now());
    results.push_back(task.WaitUntil(far));  // a nudge while waiting
    ticks_.Add(clock_.Now());
    task.WaitForNudge();
    ticks_.Add(clock_.Now());
    results.push_back(task.WaitUntil(far));  // the deadline
    ticks_.Add(clock_.Now());
    task.WaitForNudge();                     // the stop
    results.push_back(task.WaitUntil(far));  // after the stop: at once
  }));
  ASSERT_TRUE(ticks_.WaitFor(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  task.Nudge();
  ASSERT_TRUE(ticks_.WaitFor(2));
  task.Nudge();
  ASSERT_TRUE(ticks_.WaitFor(3));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(ticks_.WaitFor(4));
  EXPECT_FALSE(task.WaitForEnd(clock_.Now()));  // the body waits for a nudge
  task.Stop();
  EXPECT_EQ(results, (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ(clock_.Now(), t0_ + std::chrono::hours(1));
}

TEST_F(BackgroundTaskTest, WaitForEndWaitsOnTheClock) {
  BackgroundTask task("ending", clock_);
  ASSERT_TRUE(task.Start([&] {
    task.WaitForNudge();
    ticks_.Add(clock_.Now());
  }));
  std::atomic<int> ended{-1};
  std::thread waiter([&] { ended = task.WaitForEnd(clock_.Now() + seconds(30)) ? 1 : 0; });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(30));
  waiter.join();
  EXPECT_EQ(ended, 0);  // the time ran out; the task goes on

  std::thread waiter2([&] { ended = task.WaitForEnd(clock_.Now() + seconds(30)) ? 1 : 0; });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  task.Nudge();  // the body returns while no time passes
  waiter2.join();
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(task.Stopping());
  task.Stop();

  BackgroundTask never("never", clock_);
  EXPECT_TRUE(never.WaitForEnd(clock_.Now()));
}

TEST_F(BackgroundTaskTest, StartsOnce) {
  BackgroundTask task("twice", clock_);
  ASSERT_TRUE(task.Start([] {}));
  auto again = task.Start([] {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "already started");
  task.Stop();
}

// Tells the fault on stderr, where the death test reads it.
class PrintingRecorder final : public FaultRecorder {
 public:
  void CapturePanic(const std::exception_ptr& fault) override {
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "captured: %s\n", e.what());
    }
  }
};

TEST_F(BackgroundTaskTest, AFaultInTheBodyIsCapturedAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PrintingRecorder recorder;
        ScopedOverride<faultRecorderSeam> installed(recorder);
        BackgroundTask task("faulty", clock_);
        (void)task.Start([] { throw std::runtime_error("boom"); });
        task.Stop();
      },
      "captured: boom");
}

}  // namespace
}  // namespace zlk
