#include "net/conn_tracker.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "testing/fake_clock.hpp"

namespace zlk::net {
namespace {

using namespace std::chrono_literals;
using State = ConnTracker::State;

constexpr zlk::Duration kIdle = std::chrono::seconds(600);

// A started tracker on a fake clock, parked in its countdown.
struct TrackerTest : ::testing::Test {
  FakeClock clock;
  ConnTracker tracker{kIdle, clock};
  void SetUp() override {
    tracker.Start();
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  // The run loop's side: takes a notification if one is offered within `limit`.
  bool notified(std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit;;) {
      if (tracker.Done()->TryTake()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  // Moves the clock once the tracker is counting and parked in its timed wait.
  void advance(zlk::Duration d) {
    ASSERT_TRUE(tracker.WaitForStateForTest(State::Counting));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(d);
  }
};

TEST_F(TrackerTest, NoConnectionAtAllNotifiesAfterTheIdleTime) {
  advance(kIdle - 1s);
  EXPECT_FALSE(notified(0ms));
  EXPECT_EQ(tracker.CurrentState(), State::Counting);
  advance(1s);
  EXPECT_TRUE(notified(10000ms));
}

TEST_F(TrackerTest, AnOpenConnectionPausesAndTheLastCloseRestartsTheFullCountdown) {
  advance(kIdle - 10s);
  tracker.TrackActivity(false);  // accepted
  ASSERT_TRUE(tracker.WaitForStateForTest(State::Paused));
  EXPECT_EQ(clock.Sleepers(), 0u);
  clock.Advance(1h);  // the connection stays open for an hour
  EXPECT_FALSE(notified(0ms));
  EXPECT_EQ(tracker.CurrentState(), State::Paused);
  tracker.TrackActivity(true);  // the last connection closed
  advance(kIdle - 1s);
  EXPECT_FALSE(notified(0ms));
  advance(1s);
  EXPECT_TRUE(notified(10000ms));
}

TEST_F(TrackerTest, AReportArrivingWithTheExpiryKeepsItsMeaning) {
  // Accepted exactly as the countdown runs out: the service has a connection and must
  // not be told that it is idle.
  tracker.TrackActivity(false);
  clock.Advance(kIdle);
  ASSERT_TRUE(tracker.WaitForStateForTest(State::Paused));
  EXPECT_FALSE(notified(0ms));
}

TEST_F(TrackerTest, StopEndsATrackerWhoseNotificationIsNeverTaken) {
  advance(kIdle);
  ASSERT_TRUE(tracker.WaitForStateForTest(State::Notifying));
  // The run loop is busy stopping for a signal: connection tasks keep reporting and
  // must never wait.
  for (int i = 0; i < 1000; ++i) tracker.TrackActivity(i % 2 == 0);
  tracker.Stop();
  EXPECT_TRUE(tracker.Ended());
  EXPECT_EQ(tracker.CurrentState(), State::Ended);
  EXPECT_FALSE(tracker.Done()->TryTake());
  EXPECT_FALSE(tracker.Done()->Send());  // closed: returns at once
  tracker.TrackActivity(true);           // ignored once ended
}

TEST_F(TrackerTest, AfterATakenNotificationItWaitsForTheNextReport) {
  advance(kIdle);
  ASSERT_TRUE(notified(10000ms));
  ASSERT_TRUE(tracker.WaitForStateForTest(State::Paused));
  clock.Advance(kIdle * 3);
  EXPECT_FALSE(notified(0ms));
  tracker.TrackActivity(true);
  advance(kIdle);
  EXPECT_TRUE(notified(10000ms));
}

TEST(ConnTrackerTest, ReportsFromManyTasksDuringStopNeverBlock) {
  FakeClock clock;
  ConnTracker tracker(kIdle, clock);
  tracker.Start();
  std::vector<std::thread> reporters;
  for (int t = 0; t < 8; ++t) {
    reporters.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) tracker.TrackActivity(i % 3 == 0);
    });
  }
  clock.Advance(kIdle);
  tracker.Stop();
  for (auto& r : reporters) r.join();
  EXPECT_TRUE(tracker.Ended());
}

}  // namespace
}  // namespace zlk::net
