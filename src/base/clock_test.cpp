/*
 * Tests sleeping, stopping and replacing clocks without real delays. The threaded tests wait until
 * the fake clock counts a sleeper, then advance time or stop it, and join before reading the
 * result.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "testing/fake_clock.hpp"

namespace zlk {
namespace {

TEST(FakeClockTest, SleeperWakesWhenTimePassesItsDeadline) {
  FakeClock clock;
  bool reached = false;
  std::thread t([&] { reached = clock.SleepFor(std::chrono::seconds(60), nullptr); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(59));
  // Only 59 of the 60 seconds have passed, so the sleeper must still be waiting.
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(std::chrono::seconds(1));
  t.join();
  EXPECT_TRUE(reached);
}

TEST(FakeClockTest, StopEndsTheSleepEarly) {
  FakeClock clock;
  StopSignal stop;
  // Starts as the opposite of the expected result, so a sleep that wrongly reports success is told
  // apart.
  bool reached = true;
  std::thread t([&] { reached = clock.SleepFor(std::chrono::hours(1), &stop); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop.Stop();
  t.join();
  EXPECT_FALSE(reached);
}

TEST(ClockTest, ScopedClockReplacesTheProcessClock) {
  FakeClock clock(FromUnixSeconds(42));
  {
    ScopedClock scoped(clock);
    EXPECT_EQ(UnixSeconds(CurrentClock().Now()), 42);
  }
  EXPECT_GT(UnixSeconds(CurrentClock().Now()), 1700000000);
}

TEST(ClockTest, UnixSecondsDropsTheFraction) {
  // This is -1.5 s, which truncation toward zero would turn into -1.
  TimePoint t = FromUnixSeconds(-2) + std::chrono::milliseconds(500);
  EXPECT_EQ(UnixSeconds(t), -2);
  EXPECT_EQ(UnixSeconds(FromUnixSeconds(10) + std::chrono::milliseconds(999)), 10);
}

TEST(ClockTest, SystemClockStopsWithoutWaitingForTheDeadline) {
  StopSignal stop;
  stop.Stop();
  EXPECT_FALSE(SystemClock().SleepFor(std::chrono::hours(1), &stop));
}

}  // namespace
}  // namespace zlk
