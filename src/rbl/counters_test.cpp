/*
 * Drives the counters with hand-made errors and a fake clock and checks both the totals and the
 * entries that reach a log hook. The timed test repeats one order: wait until the task sleeps on
 * the clock, add counts, advance the clock, wait for the pass to finish, then read the warnings.
 * Skipping either wait would race with the task.
 */
#include "rbl/counters.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "rbl/lookup_error.hpp"
#include "testing/fake_clock.hpp"
#include "testing/log_capture.hpp"

namespace zlk::rbl {
namespace {

using namespace std::chrono_literals;

// Keeps every entry logged while it is installed.
class EntryHook : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override { return log::AllLevels(); }
  void Fire(const log::Entry& e) override {
    // Entries can come from the counter task while the test reads them, so both sides take the
    // lock and the reader gets a copy.
    std::lock_guard lock(mu_);
    entries_.push_back(e);
  }
  std::vector<log::Entry> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<log::Entry> entries_;
};

class RBLStatsTest : public ::testing::Test {
 protected:
  RBLStatsTest() : hook_(std::make_shared<EntryHook>()) { log::AddHook(hook_); }
  // The hook was added to the logger as a whole and would otherwise stay installed for later
  // tests.
  ~RBLStatsTest() override { log::ClearHooksForTest(); }

  std::vector<log::Entry> warnings() {
    std::vector<log::Entry> out;
    for (auto& e : hook_->Entries()) {
      if (e.level == log::Level::Warning) out.push_back(e);
    }
    return out;
  }
  void add(RBLStats& s, int success, int errors) {
    for (int i = 0; i < success; ++i) s.countRBLResult(std::nullopt);
    // "boom" is neither a no-such-host text nor a lookup error, so it lands in Errors and is also
    // logged at error level, which warnings() leaves out.
    for (int i = 0; i < errors; ++i) s.countRBLResult(Error("boom"));
  }

  testing::LogCapture capture_;  // keeps the lines off the test output
  std::shared_ptr<EntryHook> hook_;
  FakeClock clock_;
};

TEST_F(RBLStatsTest, CountsByKind) {
  const std::string name = "10.2.0.192.bl.example.", server = "198.51.100.53:53";
  RBLStats s(clock_);
  s.countRBLResult(std::nullopt);
  s.countRBLResult(LookupError{kNoSuchHost, name, server, false, true}.ToError());
  s.countRBLResult(Error("something: no such host"));
  s.countRBLResult(LookupError{"i/o timeout", name, server, true, false}.ToError());
  s.countRBLResult(Error::Wrap("refresh", LookupError{"i/o timeout", name, server, true, false}.ToError()));
  // The five outcomes above are three successes and two time-outs, one of them wrapped; both kinds
  // are counted without a log entry.
  EXPECT_TRUE(hook_->Entries().empty());
  s.countRBLResult(LookupError{"server misbehaving", name, server, false, false}.ToError());
  s.countRBLResult(Error::Timeout());  // a time-out that is no lookup error is an error
  auto c = s.Counts();
  EXPECT_EQ(c.Success, 3);
  EXPECT_EQ(c.Timeout, 2);
  EXPECT_EQ(c.Errors, 2);
  auto entries = hook_->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, log::Level::Error);
  EXPECT_EQ(entries[0].message,
            "RBL check: lookup 10.2.0.192.bl.example. on 198.51.100.53:53: server misbehaving");
  ASSERT_NE(entries[0].Find("error"), nullptr);
  EXPECT_EQ(log::ValueText(entries[0].Find("error")->value),
            "lookup 10.2.0.192.bl.example. on 198.51.100.53:53: server misbehaving");
}

TEST_F(RBLStatsTest, WarnsEveryPeriodOnlyWhenTimeoutsOrErrorsGrew) {
  RBLStats s(clock_);
  s.Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  add(s, 50, 0);
  clock_.Advance(RBLStats::kPeriod);
  ASSERT_TRUE(s.WaitForPassesForTest(1));
  EXPECT_TRUE(warnings().empty());

  ASSERT_TRUE(clock_.WaitForSleepers(1));
  add(s, 50, 2);
  // 299 s falls one short of the period: the task must still be asleep and silent, and the 1 s
  // that follows completes the 300.
  clock_.Advance(299s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_TRUE(warnings().empty());
  clock_.Advance(1s);
  ASSERT_TRUE(s.WaitForPassesForTest(2));
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  // Growth, not totals: 100 successes so far less the 50 of the first pass gives 50.
  EXPECT_EQ(w[0].message, "RBL Check requests stats: success=50 timeout=0 errors=2");
  ASSERT_NE(w[0].Find("fingerprint"), nullptr);
  EXPECT_EQ(std::get<std::vector<std::string>>(w[0].Find("fingerprint")->value),
            std::vector<std::string>{"RBLCheckStatsHasErrors"});
  EXPECT_EQ(std::get<int64_t>(w[0].Find("success")->value), 50);
  EXPECT_EQ(std::get<int64_t>(w[0].Find("timeout")->value), 0);
  EXPECT_EQ(std::get<int64_t>(w[0].Find("errors")->value), 2);

  // The next period starts from the values just seen.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  add(s, 7, 0);
  s.countRBLResult(LookupError{"i/o timeout", "n.", "", true, false}.ToError());
  clock_.Advance(RBLStats::kPeriod);
  ASSERT_TRUE(s.WaitForPassesForTest(3));
  w = warnings();
  ASSERT_EQ(w.size(), 2u);
  // Totals of 107, 1 and 2 less the previous 100, 0 and 2: the two old errors are not reported
  // again.
  EXPECT_EQ(w[1].message, "RBL Check requests stats: success=7 timeout=1 errors=0");
  s.Stop();
}

TEST_F(RBLStatsTest, StopReportsAtOnce) {
  RBLStats s(clock_);
  s.Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  add(s, 1, 1);
  s.Stop();  // no time has passed
  // Stop returns only after the last comparison, so the warning is there without waiting for a
  // pass.
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].message, "RBL Check requests stats: success=1 timeout=0 errors=1");
  s.Stop();  // a second stop, and one without start, do nothing
  RBLStats never(clock_);
  never.Stop();
}

}  // namespace
}  // namespace zlk::rbl
