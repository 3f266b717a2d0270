/*
 * Drives the run loop on the test's own thread with a scripted daemon, a fake clock and files in a
 * temporary directory. Signals are put into the queue with Offer, so none is raised in the
 * process. The script's onStart hook usually offers the signal that later ends the wait; without
 * one, or an idle notification, run would not return. The order of daemon calls is read from the
 * script's journal, failures from the watchdog's record file, and decisions from the captured log.
 */
#include "lifecycle/run.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "lifecycle/test_doubles.hpp"
#include "lifecycle/watchdog.hpp"
#include "lifecycle/watchdog_record.hpp"
#include "testing/fake_clock.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "zlk/settings.hpp"

namespace zlk::lifecycle {
namespace {

using namespace std::chrono_literals;
using testdoubles::RecordingRunner;
using testdoubles::Script;
using V = std::vector<std::string>;

class RunTest : public ::testing::Test {
 protected:
  // Runs after the member initializers, so dir exists by now; each test starts from a file that
  // sets only the shared key.
  RunTest() { writeIni(""); }

  // Replaces the whole file, so settings from an earlier call do not carry over.
  void writeIni(const std::string& body) {
    dir.Write("key", "k3y");
    dir.Write("zlk.ini", "shared_key_file = " + dir.File("key") + "\n" + body);
  }
  // Gives 0 also when the record cannot be read, which covers the file that no failure has created
  // yet.
  size_t recorded() {
    FailureWatchdogRecord r;
    auto st = r.ReadFromFile(dir.File("watch"));
    return st ? r.Timestamps.size() : 0;
  }
  // The closing quote is part of the search, so a logged message that goes on after msg does not
  // match.
  bool logged(const std::string& msg) { return logs.Contains("level=debug msg=\"" + msg + "\""); }

  // Declared first because the initializers below build their paths from it. In the same way each
  // scoped override follows the object it installs, so it is removed before that object is
  // destroyed.
  testing::TempDir dir;
  std::string ini = dir.File("zlk.ini");
  Script script;
  ScopedDaemonFactory factory{testdoubles::FactoryFor(script)};
  int trips = 0;
  // Tripping only counts here, so tests can check the decision without running a command.
  FailureWatchdog watchdog{dir.File("watch"), [this] {
                             ++trips;
                             return Ok();
                           }};
  ScopedFailureWatchdog scopedWatchdog{watchdog};
  FakeClock clock{FromUnixSeconds(1700000000)};
  ScopedClock scopedClock{clock};
  SignalQueue signals;
  testing::LogCapture logs{log::Level::Debug};
};

TEST_F(RunTest, InterruptOrTerminateEndsWithSuccess) {
  for (auto [sig, text] : {std::pair{SIGTERM, "terminated"}, {SIGINT, "interrupt"}}) {
    SCOPED_TRACE(text);
    // The script is not replaced between the two rounds, so its daemon count goes on; the expected
    // journal takes its numbers from script.made.
    script.journal.clear();
    logs.Clear();
    // A signal that arrives while the cycle starts is held until the wait begins.
    script.onStart = [&, sig = sig](int, const config::Config&) {
      signals.Offer(sig);
      return Ok();
    };
    ASSERT_TRUE(run(ini, signals).has_value());
    EXPECT_EQ(script.journal,
              (V{"start " + std::to_string(script.made), "idle " + std::to_string(script.made),
                 "stop " + std::to_string(script.made)}));
    EXPECT_TRUE(logged("Starting zelkora-pam")) << logs.Text();
    EXPECT_TRUE(logged(std::string("Stopping zelkora-pam due to signal ") + text)) << logs.Text();
  }
  EXPECT_EQ(recorded(), 0u);
}

// The first cycle rewrites the file and then asks for a reload; the second must see the new values
// both in its configuration and in the watchdog, which is configured before Start.
TEST_F(RunTest, HangupRestartsWithTheFileReadAgain) {
  int64_t limitSeen = 0, limitInConfig = 0;
  script.onStart = [&](int n, const config::Config& c) {
    if (n == 1) {
      // The file does not set a limit yet, so this is the default.
      EXPECT_EQ(watchdog.Limit(), 10);
      writeIni("failure_watchdog_limit = 3\nfailure_watchdog_period = 60\n");
      signals.Offer(SIGHUP);
    } else {
      limitSeen = watchdog.Limit();
      limitInConfig = c.FailureWatchdogLimit;
      EXPECT_EQ(watchdog.Period(), Duration(60s));
      signals.Offer(SIGTERM);
    }
    return Ok();
  };
  ASSERT_TRUE(run(ini, signals).has_value());
  EXPECT_EQ(script.journal, (V{"start 1", "idle 1", "stop 1", "start 2", "idle 2", "stop 2"}));
  EXPECT_EQ(limitSeen, 3);
  EXPECT_EQ(limitInConfig, 3);
  EXPECT_TRUE(logged("Received SIGHUP, rereading config file")) << logs.Text();
  // The first and last occurrence differ only if the message was logged more than once, here once
  // per cycle.
  EXPECT_EQ(logs.Text().find("Starting zelkora-pam") != logs.Text().rfind("Starting zelkora-pam"), true);
}

// The queue holds one signal: SIGTERM fills it and SIGHUP is refused. Had the hangup been kept
// instead, a second daemon would have been made.
TEST_F(RunTest, SecondSignalWhileStartingIsDropped) {
  script.onStart = [&](int, const config::Config&) {
    EXPECT_TRUE(signals.Offer(SIGTERM));
    EXPECT_FALSE(signals.Offer(SIGHUP));
    return Ok();
  };
  ASSERT_TRUE(run(ini, signals).has_value());
  EXPECT_EQ(script.made, 1);
}

TEST_F(RunTest, IdlenessEndsWithSuccess) {
  auto notice = std::make_shared<Notice>();
  std::thread tracker;
  bool taken = false;
  script.idle = [&](int) { return notice; };
  script.onStart = [&](int, const config::Config&) {
    // Send gets its own thread because it may block until the loop takes the notification, and the
    // loop does not wait on it until Start has returned.
    tracker = std::thread([&] { taken = notice->Send(); });
    return Ok();
  };
  script.onStop = [&](int) {
    // Releases a Send that is still blocked, so that the join below can finish.
    notice->Close();
    return Ok();
  };
  ASSERT_TRUE(run(ini, signals).has_value());
  // The join comes before the read of taken, which the tracker thread writes without a lock.
  tracker.join();
  EXPECT_TRUE(taken);
  EXPECT_TRUE(logged("Stopping zelkora-pam due to idleness")) << logs.Text();
  EXPECT_EQ(script.journal, (V{"start 1", "idle 1", "stop 1"}));
}

TEST_F(RunTest, WithoutIdleShutdownOnlyASignalEndsTheWait) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::atomic<bool> signalled{false};
  std::thread sender([&] {
    std::unique_lock lock(mu);
    // The predicate covers the case where onStart has already notified before this thread begins
    // to wait.
    cv.wait(lock, [&] { return started; });
    lock.unlock();
    // Set before the Offer: once the loop can see the signal, onStop must find the flag true.
    signalled = true;
    signals.Offer(SIGTERM);
  });
  script.onStart = [&](int, const config::Config&) {
    std::lock_guard lock(mu);
    started = true;
    cv.notify_all();
    return Ok();
  };
  script.onStop = [&](int) {
    EXPECT_TRUE(signalled);  // the loop did not leave its wait before the signal
    return Ok();
  };
  ASSERT_TRUE(run(ini, signals).has_value());
  sender.join();
}

// Covers the three places where a cycle can fail: load, start and stop. The journal shows how far
// each got: a failed load makes no daemon, and a failed start is followed by neither IdleDone nor
// Stop.
TEST_F(RunTest, FailuresEndTheLoopAndAreRecordedOnce) {
  struct Case {
    const char* name;
    bool missingFile;
    Status start, stop;
    std::string want;
    V journal;
  };
  const Case cases[] = {
      {"missing file",
       true,
       Ok(),
       Ok(),
       "start: fail to read config: open " + dir.File("none.ini") + ": no such file or directory",
       {}},
      {"failing start",
       false,
       Fail(Error::FromErrno(EADDRINUSE)),
       Ok(),
       "start: address already in use",
       {"start 1"}},
      {"failing stop", false, Ok(), Fail("boom"), "stop: boom", {"start 1", "idle 1", "stop 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir.File("watch").c_str());
    // A fresh script restarts the daemon numbering, so each case can expect "start 1".
    script = Script{};
    script.onStart = [&](int, const config::Config&) {
      // When start fails, the loop returns without reading this signal; the TryReceive before the
      // next run empties the slot again.
      signals.Offer(SIGTERM);
      return c.start;
    };
    script.onStop = [&](int) { return c.stop; };
    (void)signals.TryReceive();
    auto st = run(c.missingFile ? dir.File("none.ini") : ini, signals);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(script.journal, c.journal);
    // The record file is removed before each case, so this counts the failures of one run.
    EXPECT_EQ(recorded(), 1u);
  }
}

// The loop wraps the error in "start: ", and the errno of the inner error must still be readable
// through that wrapping.
TEST_F(RunTest, StartErrorKeepsItsCauseReachable) {
  script.onStart = [](int, const config::Config&) { return Status(Fail(Error::FromErrno(EACCES))); };
  auto st = run(ini, signals);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Errno(), EACCES);
}

// The first cycle stops cleanly before the reload fails, and no second daemon is made.
TEST_F(RunTest, HangupAfterTheFileWasBrokenEndsWithStartError) {
  script.onStart = [&](int n, const config::Config&) {
    if (n == 1) {
      dir.Write("zlk.ini", "[broken\n");
      signals.Offer(SIGHUP);
    }
    return Ok();
  };
  auto st = run(ini, signals);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("start: fail to read config: ")) << st.error().Message();
  EXPECT_EQ(script.journal, (V{"start 1", "idle 1", "stop 1"}));
}

TEST_F(RunTest, EachCycleIsJudgedByTheSettingsItLoaded) {
  // Cycle 1 runs with the watchdog off; cycle 2 loads limit 0 and fails to start: the new
  // settings apply, so the failure trips at once.
  writeIni("failure_watchdog_enabled = false\n");
  // The return type is spelled out because the branches return Fail and Ok, which do not deduce to
  // one type.
  script.onStart = [&](int n, const config::Config&) -> Status {
    if (n == 2) return Fail("bind");
    writeIni("failure_watchdog_limit = 0\n");
    signals.Offer(SIGHUP);
    return Ok();
  };
  ASSERT_FALSE(run(ini, signals).has_value());
  // With limit 0 the first recorded failure is already one too many.
  EXPECT_EQ(trips, 1);

  // A load failure is judged by the previous cycle's settings: here, off.
  ::unlink(dir.File("watch").c_str());
  writeIni("failure_watchdog_enabled = false\n");
  script = Script{};
  script.onStart = [&](int, const config::Config&) {
    dir.Write("zlk.ini", "[broken\n");
    signals.Offer(SIGHUP);
    return Ok();
  };
  ASSERT_FALSE(run(ini, signals).has_value());
  // The second configuration never loads, so the watchdog is still switched off when the failure
  // is reported.
  EXPECT_EQ(recorded(), 0u);
  EXPECT_EQ(trips, 1);
}

// Uses the default limit of 10. With 5 minutes between failures, the first is 10 * 5 = 50 minutes
// old at the eleventh, so all eleven fall within the hour and only the last one trips.
TEST_F(RunTest, EleventhFailingStartWithinAnHourDisablesFtp) {
  RecordingRunner runner;
  platform::ScopedCommandRunner scopedRunner(runner);
  // Has its own record file and the real trip action; the override below puts it in place of the
  // fixture's watchdog.
  FailureWatchdog real(dir.File("real.watch"), disableFtpIntegration);
  ScopedFailureWatchdog scoped(real);
  script.onStart = [](int, const config::Config&) { return Status(Fail("bind")); };
  for (int i = 1; i <= 11; ++i) {
    ASSERT_FALSE(run(ini, signals).has_value());
    EXPECT_EQ(runner.Calls().size(), i == 11 ? 1u : 0u) << "after failure " << i;
    clock.Advance(5min);
  }
  auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, settings::kAgentTool);
  EXPECT_EQ(calls[0].args, (V{"config", "update", "{\"PAM\": {\"ftp_protection\": false}}"}));
}

TEST_F(RunTest, NoFactoryIsAStartError) {
  // Hides the fixture's factory with an empty one, so newDaemon returns nullptr.
  ScopedDaemonFactory none{nullptr};
  auto st = run(ini, signals);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("start: ")) << st.error().Message();
}

}  // namespace
}  // namespace zlk::lifecycle
