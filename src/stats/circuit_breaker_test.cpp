#include "stats/circuit_breaker.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/fake_clock.hpp"

namespace zlk::stats {
namespace {

using std::chrono::seconds;

// The upload client's breaker: trips on the third failure in a row, stays open 20 s,
// counts in 50-second closed windows, one half-open trial.
class BreakerTest : public ::testing::Test {
 protected:
  BreakerTest() : cb_(settings(), clock_) {}
  static BreakerSettings settings() {
    BreakerSettings s;
    s.name = "SendMessageAPIBreaker";
    s.maxRequests = 1;
    s.interval = seconds(50);
    s.timeout = seconds(20);
    s.readyToTrip = [](const BreakerCounts& c) { return c.ConsecutiveFailures > 2; };
    return s;
  }
  // Runs one request with the given outcome; returns the breaker's result text ("" = ok).
  std::string run(bool ok) {
    ++calls_;
    Status s = cb_.Execute([&]() -> Status {
      ++ran_;
      if (ok) return Ok();
      return Fail("boom");
    });
    return s ? "" : s.error().Message();
  }
  FakeClock clock_;
  CircuitBreaker cb_;
  int calls_ = 0;
  int ran_ = 0;
};

TEST_F(BreakerTest, ThreeFailuresInAWindowOpenItForTwentySecondsThenOneTrial) {
  EXPECT_EQ(run(false), "boom");
  EXPECT_EQ(run(false), "boom");
  EXPECT_EQ(cb_.State(), BreakerState::Closed);
  EXPECT_EQ(run(false), "boom");
  EXPECT_EQ(cb_.State(), BreakerState::Open);
  EXPECT_EQ(cb_.Counts().Requests, 0u);  // a new generation starts with zero counts

  // Open: refused at once without running the request, up to and including 20 s.
  EXPECT_EQ(run(true), kBreakerOpen);
  clock_.Advance(seconds(20));
  EXPECT_EQ(run(true), kBreakerOpen);
  EXPECT_EQ(ran_, 3);

  clock_.Advance(seconds(1));
  EXPECT_EQ(cb_.State(), BreakerState::HalfOpen);
  EXPECT_EQ(run(true), "");
  EXPECT_EQ(ran_, 4);
  EXPECT_EQ(cb_.State(), BreakerState::Closed);
  // Closed again with fresh counts: two failures do not trip it.
  EXPECT_EQ(run(false), "boom");
  EXPECT_EQ(run(false), "boom");
  EXPECT_EQ(cb_.State(), BreakerState::Closed);
}

TEST_F(BreakerTest, FailedTrialOpensItAgain) {
  for (int i = 0; i < 3; ++i) run(false);
  clock_.Advance(seconds(21));
  EXPECT_EQ(run(false), "boom");
  EXPECT_EQ(cb_.State(), BreakerState::Open);
  clock_.Advance(seconds(20));
  EXPECT_EQ(run(true), kBreakerOpen);
  clock_.Advance(seconds(1));
  EXPECT_EQ(run(true), "");
  EXPECT_EQ(cb_.State(), BreakerState::Closed);
}

TEST_F(BreakerTest, OnlyOneTrialWhileHalfOpen) {
  for (int i = 0; i < 3; ++i) run(false);
  clock_.Advance(seconds(21));
  Status second;
  Status trial = cb_.Execute([&]() -> Status {
    second = cb_.Execute([] { return Ok(); });  // arrives while the trial runs
    return Ok();
  });
  EXPECT_TRUE(trial);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), kBreakerTooManyRequests);
  EXPECT_EQ(cb_.State(), BreakerState::Closed);
}

TEST_F(BreakerTest, WindowEndBetweenFailuresKeepsItClosed) {
  run(false);
  run(false);
  clock_.Advance(seconds(51));
  EXPECT_EQ(run(false), "boom");
  EXPECT_EQ(cb_.State(), BreakerState::Closed);
  EXPECT_EQ(cb_.Counts().ConsecutiveFailures, 1u);
  // Exactly at the window end the counts still hold.
  clock_.Advance(seconds(49));
  run(false);
  clock_.Advance(seconds(1));
  EXPECT_EQ(run(false), "boom");
  EXPECT_EQ(cb_.State(), BreakerState::Open);
}

TEST_F(BreakerTest, SuccessBetweenFailuresResetsTheRun) {
  for (bool ok : {false, false, true, false, false}) run(ok);
  EXPECT_EQ(cb_.State(), BreakerState::Closed);
  BreakerCounts c = cb_.Counts();
  EXPECT_EQ(c.Requests, 5u);
  EXPECT_EQ(c.TotalFailures, 4u);
  EXPECT_EQ(c.TotalSuccesses, 1u);
  EXPECT_EQ(c.ConsecutiveFailures, 2u);
  EXPECT_EQ(c.ConsecutiveSuccesses, 0u);
}

TEST_F(BreakerTest, ResultOfAnEarlierGenerationIsIgnored) {
  run(false);
  run(false);
  // The third failure ends after the window has passed: it belongs to the old window.
  EXPECT_FALSE(cb_.Execute([&]() -> Status {
    clock_.Advance(seconds(51));
    return Fail("slow failure");
  }));
  EXPECT_EQ(cb_.State(), BreakerState::Closed);
  EXPECT_EQ(cb_.Counts().TotalFailures, 0u);
}

TEST_F(BreakerTest, ExceptionCountsAsFailureAndIsPassedOn) {
  run(false);
  run(false);
  EXPECT_THROW(cb_.Execute([]() -> Status { throw std::runtime_error("fault"); }), std::runtime_error);
  EXPECT_EQ(cb_.State(), BreakerState::Open);
}

}  // namespace
}  // namespace zlk::stats
