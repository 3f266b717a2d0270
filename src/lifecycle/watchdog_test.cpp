#include "lifecycle/watchdog.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/strings.hpp"
#include "lifecycle/crash_record.hpp"
#include "lifecycle/test_doubles.hpp"
#include "lifecycle/watchdog_record.hpp"
#include "testing/fake_clock.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "zlk/settings.hpp"

namespace zlk::lifecycle {
namespace {

using namespace std::chrono_literals;
using testdoubles::CountingFs;
using testdoubles::RecordingRunner;

int countLines(const testing::LogCapture& logs, const std::string& needle) {
  int n = 0;
  for (const auto& l : logs.Lines()) n += l.find(needle) != std::string::npos;
  return n;
}

std::vector<int64_t> fileTimestamps(const std::string& path) {
  FailureWatchdogRecord r;
  // EXPECT is used because ASSERT cannot stand in a function that returns a value; after a failed
  // read the caller gets an empty list.
  EXPECT_TRUE(r.ReadFromFile(path).has_value());
  return r.Timestamps;
}

class WatchdogTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string path = dir.File("pam_zelkora.watch");
  int calls = 0;
  Status cbResult = Ok();
  // Declared after dir and path because members are built in that order and path is used here. The
  // callback reads cbResult when it runs, so a test can still change it.
  FailureWatchdog w{path, [this] {
                      ++calls;
                      return cbResult;
                    }};
  TimePoint t0 = FromUnixSeconds(1700000000);
  // RunCaptured reaches the watchdog through the process's fault recorder, as in the agent.
  void SetUp() override { InstallFaultCapture(); }
};

TEST_F(WatchdogTest, EleventhFailureWithinAnHourTrips) {
  w.RecordFailure(t0);
  std::string first;
  {
    auto data = platform::LinuxAppFs().ReadFile(path);
    ASSERT_TRUE(data.has_value());
    first = *data;
  }
  EXPECT_EQ(first.size(), 22u);
  EXPECT_EQ(fileTimestamps(path), std::vector<int64_t>{UnixNanos(t0)});

  // With the first, these make ten failures between 0 and 45 minutes, which reach the limit but do
  // not exceed it.
  for (int i = 1; i < 10; ++i) w.RecordFailure(t0 + i * 5min);
  EXPECT_EQ(fileTimestamps(path).size(), 10u);
  EXPECT_EQ(calls, 0);

  w.RecordFailure(t0 + 50min);  // the eleventh
  EXPECT_EQ(calls, 1);
  auto ts = fileTimestamps(path);
  ASSERT_EQ(ts.size(), 10u);
  EXPECT_EQ(ts.front(), UnixNanos(t0 + 5min));  // the oldest dropped
  EXPECT_EQ(ts.back(), UnixNanos(t0 + 50min));

  w.RecordFailure(t0 + 51min);  // the file already holds ten recent failures
  EXPECT_EQ(calls, 2);
}

TEST_F(WatchdogTest, FailuresFurtherApartThanThePeriodNeverTrip) {
  for (int i = 0; i < 30; ++i) {
    // 61 minutes is past the one-hour period, so each recording drops the one before it and leaves
    // a single entry.
    w.RecordFailure(t0 + i * 61min);
    ASSERT_EQ(fileTimestamps(path).size(), 1u);
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(WatchdogTest, ExactlyOnePeriodOldIsForgottenFutureOnesKept) {
  // The entry exactly one hour old goes, and the one a nanosecond younger stays. The two extreme
  // values check that comparing ages does not overflow. The new time is appended without sorting,
  // so it ends up last even behind later times.
  ASSERT_TRUE((FailureWatchdogRecord{
      {UnixNanos(t0 - 1h), UnixNanos(t0 - 1h + 1ns), UnixNanos(t0 + 1h), INT64_MIN,
       INT64_MAX}}.DumpToFile(path)));
  w.RecordFailure(t0);
  EXPECT_EQ(fileTimestamps(path),
            (std::vector<int64_t>{UnixNanos(t0 - 1h + 1ns), UnixNanos(t0 + 1h), INT64_MAX, UnixNanos(t0)}));
}

TEST_F(WatchdogTest, DisabledTouchesNothing) {
  CountingFs fs;
  platform::ScopedAppFs scoped(fs);
  ScopedFailureWatchdog global(w);
  // With limit 0 a single recording would trip, so zero calls show that the disabled setting is
  // obeyed first.
  w.Configure(1h, 0, false);
  testing::LogCapture logs;
  w.RecordFailure(t0);
  EXPECT_THROW(RunCaptured([] { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(fs.reads, 0);
  EXPECT_EQ(fs.writes, 0);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(logs.Contains("Failure"));
}

TEST_F(WatchdogTest, LimitZeroOrNegativeTripsEveryTime) {
  for (int64_t limit : {0, -5}) {
    SCOPED_TRACE(limit);
    calls = 0;
    w.Configure(1h, limit, true);
    w.RecordFailure(t0);
    w.RecordFailure(t0 + 1s);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(fileTimestamps(path).empty());
    // The 12 bytes of map header and key, plus a one-byte header for the empty list.
    EXPECT_EQ(platform::LinuxAppFs().ReadFile(path)->size(), 13u);
  }
}

TEST_F(WatchdogTest, UnreadableFileIsNotCountedAndLeftAlone) {
  std::string garbage = "garbage!";
  dir.Write("pam_zelkora.watch", garbage);
  // Limit 0 makes any counted failure trip, so zero calls mean that the unreadable file stopped
  // the recording.
  w.Configure(1h, 0, true);
  testing::LogCapture logs;
  w.RecordFailure(t0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(*platform::LinuxAppFs().ReadFile(path), garbage);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=error msg=\"failed to read failure watchdog file: msgpack: "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" error=\"msgpack: "), std::string::npos) << lines[0];
}

TEST_F(WatchdogTest, FileWithOtherKeysIsRead) {
  auto bytes = HexDecode("82a56f7468657201aa74696d657374616d707391d3" +
                         HexEncode(std::string("\x17\x97\x9c\xfe\x3d\x85\xcd\x15", 8)));
  ASSERT_TRUE(bytes);
  dir.Write("pam_zelkora.watch", *bytes);
  testing::LogCapture logs;
  // Less than a second after the stored time, so both lie within the period. A count of two shows
  // that the old entry was found behind the other key.
  w.RecordFailure(FromUnixSeconds(1700000001));
  EXPECT_EQ(fileTimestamps(path).size(), 2u);
  EXPECT_TRUE(logs.Lines().empty()) << logs.Text();
}

TEST_F(WatchdogTest, WriteErrorIsIgnoredAndCallbackStillRuns) {
  CountingFs fs;
  fs.failWrites = true;
  platform::ScopedAppFs scoped(fs);
  w.Configure(1h, 0, true);
  testing::LogCapture logs;
  w.RecordFailure(t0);
  EXPECT_EQ(fs.writes, 1);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(logs.Lines().empty()) << logs.Text();
}

TEST_F(WatchdogTest, CallbackErrorIsLogged) {
  cbResult = Fail("exit status 3");
  w.Configure(1h, 0, true);
  testing::LogCapture logs;
  w.RecordFailure(t0);
  EXPECT_TRUE(
      logs.Contains("level=error msg=\"failed to execute callback: exit status 3\" error=\"exit status 3\""))
      << logs.Text();
}

// A service restarted every few seconds is a new process each time: a tool that is not
// installed is logged as an error once per counting period (the file remembers when),
// not at every restart. A tool that is there but fails is logged every time.
TEST_F(WatchdogTest, AMissingToolIsLoggedOncePerPeriod) {
  const std::string missing = dir.File("no-such-tool");
  auto runMissing = [&] { return platform::LinuxCommandRunner().Run(missing, {}, 1s); };
  testing::LogCapture logs(log::Level::Debug);
  const std::string error = "level=error msg=\"failed to execute callback: fork/exec " + missing;
  for (int restart = 0; restart < 4; ++restart) {
    FailureWatchdog process(path, runMissing);
    process.Configure(1h, 0, true);
    process.RecordFailure(t0 + restart * 5s);
  }
  EXPECT_EQ(countLines(logs, error), 1) << logs.Text();
  EXPECT_EQ(countLines(logs, "logged before in this period"), 3) << logs.Text();
  // The crash path still reads the file, and the next period logs it again.
  auto data = platform::LinuxAppFs().ReadFile(path);
  ASSERT_TRUE(data.has_value());
  int64_t ts[8];
  size_t n = 0;
  EXPECT_TRUE(DecodeTimestamps(*data, ts, 8, &n));
  FailureWatchdog later(path, runMissing);
  later.Configure(1h, 0, true);
  later.RecordFailure(t0 + 61min);
  EXPECT_EQ(countLines(logs, error), 2) << logs.Text();

  cbResult = Fail("exit status 3");
  w.Configure(1h, 0, true);
  for (int i = 0; i < 2; ++i) w.RecordFailure(t0 + 62min + i * 5s);
  EXPECT_EQ(countLines(logs, "failed to execute callback: exit status 3"), 2) << logs.Text();
}

TEST_F(WatchdogTest, ConcurrentRecordingsAreAllCounted) {
  // The times run from 0 to 79 seconds, within an hour of each other in whatever order they
  // arrive, and the limit of 1000 is out of reach. Fewer than 80 entries would mean that one
  // thread overwrote another's recording.
  w.Configure(1h, 1000, true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) w.RecordFailure(t0 + std::chrono::seconds(t * 10 + i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(fileTimestamps(path).size(), 80u);
}

TEST_F(WatchdogTest, CaptureRecordsAndRethrows) {
  FakeClock clock(t0);
  ScopedClock scopedClock(clock);
  ScopedFailureWatchdog global(w);
  testing::LogCapture logs;
  EXPECT_EQ(RunCaptured([] { return 7; }), 7);
  EXPECT_TRUE(logs.Lines().empty());

  EXPECT_THROW(RunCaptured([] { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_THROW(RunCaptured([] { throw 42; }), int);
  EXPECT_TRUE(logs.Contains("level=debug msg=\"Failure: boom\"")) << logs.Text();
  EXPECT_TRUE(logs.Contains("level=debug msg=\"Failure: unknown exception\"")) << logs.Text();
  // The fake clock stands still, so both failures get the same time, and equal times are kept as
  // separate entries.
  EXPECT_EQ(fileTimestamps(path), (std::vector<int64_t>{UnixNanos(t0), UnixNanos(t0)}));
}

TEST(DisableFtpIntegrationTest, RunsTheToolWithExactlyThreeArguments) {
  RecordingRunner runner;
  runner.result = Fail("exit status 1");
  platform::ScopedCommandRunner scoped(runner);
  testing::LogCapture logs;
  auto st = disableFtpIntegration();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "exit status 1");
  auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, settings::kAgentTool);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"config", "update", "{\"PAM\": {\"ftp_protection\": false}}"}));
  EXPECT_EQ(calls[0].limit, std::chrono::milliseconds(60000));
  EXPECT_TRUE(logs.Contains("level=debug msg=\"Disabling ftp integration\"")) << logs.Text();
}

TEST(DisableFtpIntegrationTest, ProcessWatchdogStartValues) {
  // No override is installed here, so this is the process-wide instance. The start values hold
  // only while no earlier test in the process has configured it.
  FailureWatchdog& w = failureWatchdog();
  EXPECT_EQ(w.Path(), settings::kWatchdogFile);
  EXPECT_EQ(w.Period(), Duration(std::chrono::hours(1)));
  EXPECT_EQ(w.Limit(), 10);
  EXPECT_TRUE(w.Enabled());
}

}  // namespace
}  // namespace zlk::lifecycle
