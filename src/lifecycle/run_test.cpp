/*
 * Runs the real run loop on a scripted daemon, a fake clock and an ini file in a temporary
 * directory, and checks its result, the log, the record file and the order of daemon calls. The
 * hooks in Script drive each scenario from inside: a start hook rewrites the file or queues a
 * signal, and the loop meets it at its next wait. A test therefore needs a thread of its own only
 * where something must happen while run is already waiting. Each hook set has to bring the loop to
 * an end, by a signal, a notice or a failure, or run would not return.
 */
#include "lifecycle/run.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "lifecycle/test_doubles.hpp"
#include "lifecycle/watchdog.hpp"
#include "lifecycle/watchdog_record.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_systemd.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "zlk/settings.hpp"

namespace zlk::lifecycle {
namespace {

using namespace std::chrono_literals;
using testdoubles::RecordingRunner;
using testdoubles::Script;
using testing::FakeSystemd;
using V = std::vector<std::string>;

// Members are built in the order they are declared, and the order matters: ini and the watchdog
// need dir, the factory refers to script, and each Scoped object installs the object declared just
// before it. Destruction goes the other way, so an override is removed before the object it points
// to is gone.
class RunTest : public ::testing::Test {
 protected:
  RunTest() { writeIni(""); }

  // The key file is written before the ini file that names it, so a reload on another thread does
  // not find a path without a key. With an empty body the settings are the defaults, which is
  // where the limit of 10 in the tests comes from.
  void writeIni(const std::string& body) {
    dir.Write("key", "k3y");
    dir.Write("zlk.ini", "shared_key_file = " + dir.File("key") + "\n" + body);
  }
  // Counts the failures kept in the record file. A file that cannot be read counts as 0, so a run
  // that recorded nothing and so created no file passes as well.
  size_t recorded() {
    FailureWatchdogRecord r;
    auto st = r.ReadFromFile(dir.File("watch"));
    return st ? r.Timestamps.size() : 0;
  }
  // The closing quote is part of the search, so msg has to be the message up to its very end and
  // not just a prefix of it.
  bool logged(const std::string& msg) { return logs.Contains("level=debug msg=\"" + msg + "\""); }

  testing::TempDir dir;
  std::string ini = dir.File("zlk.ini");
  Script script;
  ScopedDaemonFactory factory{testdoubles::FactoryFor(script)};
  int trips = 0;
  // The callback only counts and succeeds, so a trip in these tests runs no command.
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
    script.journal.clear();
    logs.Clear();
    // A signal that arrives while the cycle starts is held until the wait begins.
    script.onStart = [&, sig = sig](int, const config::Config&) {
      signals.Offer(sig);
      return Ok();
    };
    ASSERT_TRUE(run(ini, signals).has_value());
    // Only the journal is cleared between the passes, not script.made, so the expected numbers
    // move on: start 1, idle 1, stop 1 for SIGTERM, then start 2, idle 2, stop 2 for SIGINT.
    EXPECT_EQ(script.journal,
              (V{"start " + std::to_string(script.made), "idle " + std::to_string(script.made),
                 "stop " + std::to_string(script.made)}));
    EXPECT_TRUE(logged("Starting zelkora-pam")) << logs.Text();
    EXPECT_TRUE(logged(std::string("Stopping zelkora-pam due to signal ") + text)) << logs.Text();
  }
  EXPECT_EQ(recorded(), 0u);
}

TEST_F(RunTest, HangupRestartsWithTheFileReadAgain) {
  int64_t limitSeen = 0, limitInConfig = 0;
  script.onStart = [&](int n, const config::Config& c) {
    // The first instance replaces the file and queues the SIGHUP during its own start. Run has
    // already loaded the old file by then, so only the reload can see the new values.
    if (n == 1) {
      EXPECT_EQ(watchdog.Limit(), 10);
      writeIni("failure_watchdog_limit = 3\nfailure_watchdog_period = 60\n");
      signals.Offer(SIGHUP);
    } else {
      // Reload configures the watchdog before it starts the new instance, so the new limit is
      // already in force inside this hook.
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
  // The first and the last occurrence differ only if the line was logged at least twice, once for
  // each instance.
  EXPECT_EQ(logs.Text().find("Starting zelkora-pam") != logs.Text().rfind("Starting zelkora-pam"), true);
}

// The queue holds one signal. SIGTERM takes the slot and SIGHUP is refused, so the loop ends
// without a reload and a single daemon is made.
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
    // The notice is sent from another thread because this hook must return before run can reach
    // its wait.
    tracker = std::thread([&] { taken = notice->Send(); });
    return Ok();
  };
  script.onStop = [&](int) {
    notice->Close();
    return Ok();
  };
  ASSERT_TRUE(run(ini, signals).has_value());
  // Joining first makes the thread's write to taken visible to the check below.
  tracker.join();
  EXPECT_TRUE(taken);
  EXPECT_TRUE(logged("Stopping zelkora-pam due to idleness")) << logs.Text();
  EXPECT_EQ(script.journal, (V{"start 1", "idle 1", "stop 1"}));
}

// No idle hook is set, so the daemon hands out Notice::Never and the signal is the only thing that
// can end the wait.
TEST_F(RunTest, WithoutIdleShutdownOnlyASignalEndsTheWait) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::atomic<bool> signalled{false};
  std::thread sender([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
    lock.unlock();
    // Set before the signal is offered. The other way round, the loop could reach the stop hook
    // while the flag was still false.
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

// Each case fails at another step, and the journal shows how far the loop came: a failed load
// makes no daemon, a failed start is never asked for its idle notice, and a failed stop comes
// after both.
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
    // A fresh script also resets the instance counter, so every journal begins at 1. The factory
    // holds a reference to this object and sees the new content.
    script = Script{};
    script.onStart = [&](int, const config::Config&) {
      // Lets the failing stop case get past the wait. In the failing start case run returns
      // without reading the signal, so the queue is emptied before each run.
      signals.Offer(SIGTERM);
      return c.start;
    };
    script.onStop = [&](int) { return c.stop; };
    (void)signals.TryReceive();
    auto st = run(c.missingFile ? dir.File("none.ini") : ini, signals);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(script.journal, c.journal);
    // The record file is removed before each case; otherwise the count would grow from case to
    // case.
    EXPECT_EQ(recorded(), 1u);
  }
}

TEST_F(RunTest, StartErrorKeepsItsCauseReachable) {
  script.onStart = [](int, const config::Config&) { return Status(Fail(Error::FromErrno(EACCES))); };
  auto st = run(ini, signals);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Errno(), EACCES);
}

// A reload never leaves the host unprotected: a file that cannot be read leaves the agent
// in service as it is; a new configuration on which no agent starts gives way to the
// previous one. Neither is a failure of the service for the watchdog.
TEST_F(RunTest, HangupThatCannotTakeTheNewFileKeepsServing) {
  FakeSystemd systemd;
  platform::ScopedSystemd scopedSystemd(systemd);
  script.onStart = [&](int n, const config::Config& c) -> Status {
    if (n == 1) {
      dir.Write("zlk.ini", "[broken\n");
      signals.Offer(SIGHUP);
      return Ok();
    }
    if (n == 2) {
      // Shows that the new file was really read before the start on it failed.
      EXPECT_EQ(c.UserLock.Attempts, 3);
      return Fail("bind");
    }
    EXPECT_EQ(c.UserLock.Attempts, 10) << "the previous configuration";
    // The failed attempt had set the limit to 0; the fallback has to bring back the old one before
    // it starts.
    EXPECT_EQ(watchdog.Limit(), 10);
    signals.Offer(SIGTERM);
    return Ok();
  };
  // The broken file is seen at the first SIGHUP: nothing is stopped; the second SIGHUP
  // finds a readable file whose agent does not start.
  std::thread fixer;
  script.idle = [&](int n) -> std::shared_ptr<Notice> {
    // Only the first instance starts the thread. Assigning to fixer again while it is joinable
    // would end the process.
    if (n == 1) {
      // Waits for the log line of the failed load, so the first SIGHUP has left the queue and the
      // broken file has been read before both are replaced.
      fixer = std::thread([&] {
        while (!logs.Contains("still serving")) std::this_thread::sleep_for(1ms);
        writeIni("USER_LOCK_ATTEMPTS = 3\nfailure_watchdog_limit = 0\n");
        signals.Offer(SIGHUP);
      });
    }
    return Notice::Never();
  };
  script.onStop = [](int) { return Ok(); };
  ASSERT_TRUE(run(ini, signals).has_value());
  fixer.join();
  // Instance 2 has neither idle nor stop: its start failed, so it was discarded before its notice
  // was asked for.
  EXPECT_EQ(script.journal, (V{"start 1", "idle 1", "stop 1", "start 2", "start 3", "idle 3", "stop 3"}));
  EXPECT_TRUE(
      logs.Contains("level=error msg=\"reload failed, still serving with the configuration read before: "
                    "fail to read config: "))
      << logs.Text();
  EXPECT_TRUE(logs.Contains(
      "level=error msg=\"reload failed, starting again with the configuration read before: start: "
      "bind\""))
      << logs.Text();
  EXPECT_EQ(recorded(), 0u);
  // Needed beside the check above: with the limit at 0 a recorded failure would trip and leave the
  // list empty, so the count alone could not show it.
  EXPECT_EQ(trips, 0);
  // In order: the first start, the reload that could not read the file, the reload that fell back,
  // and the stop. Each RELOADING=1 is answered by a READY=1 even though neither reload succeeded.
  EXPECT_EQ(systemd.notified,
            (V{"READY=1", "RELOADING=1", "READY=1", "RELOADING=1", "READY=1", "STOPPING=1"}));
}

TEST_F(RunTest, ServiceManagerHearsOfReadinessOnlyOnceServing) {
  FakeSystemd systemd;
  platform::ScopedSystemd scopedSystemd(systemd);
  script.onStart = [&](int, const config::Config&) -> Status {
    EXPECT_TRUE(systemd.notified.empty());
    return Fail("bind");
  };
  ASSERT_FALSE(run(ini, signals).has_value());
  EXPECT_TRUE(systemd.notified.empty());
}

TEST_F(RunTest, InfoLinesSayWhatStartedAndWhyItStopped) {
  auto notice = std::make_shared<Notice>();
  std::thread tracker;
  // The 42 is only read back for the log line. The notice stands in for the idle time, so nothing
  // waits that long.
  writeIni("idle_timeout = 42\n");
  script.idle = [&](int) { return notice; };
  script.onStart = [&](int, const config::Config&) {
    tracker = std::thread([&] { notice->Send(); });
    return Ok();
  };
  script.onStop = [&](int) {
    notice->Close();
    return Ok();
  };
  ASSERT_TRUE(run(ini, signals).has_value());
  tracker.join();
  EXPECT_TRUE(logs.Contains(std::string("level=info msg=\"zelkora-pam ") + settings::kVersion +
                            " started (configuration " + ini + ")\""))
      << logs.Text();
  EXPECT_TRUE(logs.Contains("level=info msg=\"stopping: no connection for 42 s (idle_timeout)"))
      << logs.Text();
}

TEST_F(RunTest, EachCycleIsJudgedByTheSettingsItLoaded) {
  // Cycle 1 runs with limit 0; the configuration it loaded judges its failing stop.
  writeIni("failure_watchdog_limit = 0\n");
  script.onStart = [&](int, const config::Config&) -> Status {
    signals.Offer(SIGTERM);
    return Ok();
  };
  script.onStop = [](int) { return Status(Fail("close")); };
  ASSERT_FALSE(run(ini, signals).has_value());
  // One failure is more than a limit of 0, so the first one already trips.
  EXPECT_EQ(trips, 1);

  // The first start fails with the watchdog off: not counted.
  ::unlink(dir.File("watch").c_str());
  writeIni("failure_watchdog_enabled = false\n");
  script = Script{};
  script.onStart = [](int, const config::Config&) { return Status(Fail("bind")); };
  ASSERT_FALSE(run(ini, signals).has_value());
  EXPECT_EQ(recorded(), 0u);
  EXPECT_EQ(trips, 1);
}

TEST_F(RunTest, EleventhFailingStartWithinAnHourDisablesFtp) {
  RecordingRunner runner;
  platform::ScopedCommandRunner scopedRunner(runner);
  // Replaces the fixture's counting watchdog for this test, with a record file of its own and the
  // real callback, whose command goes to the recording runner.
  FailureWatchdog real(dir.File("real.watch"), disableFtpIntegration);
  ScopedFailureWatchdog scoped(real);
  script.onStart = [](int, const config::Config&) { return Status(Fail("bind")); };
  for (int i = 1; i <= 11; ++i) {
    ASSERT_FALSE(run(ini, signals).has_value());
    // Failures come five minutes apart, so the eleventh is 50 minutes after the first and all lie
    // within the hour. Ten do not exceed the limit of 10; the eleventh does.
    EXPECT_EQ(runner.Calls().size(), i == 11 ? 1u : 0u) << "after failure " << i;
    clock.Advance(5min);
  }
  auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, settings::kAgentTool);
  EXPECT_EQ(calls[0].args, (V{"config", "update", "{\"PAM\": {\"ftp_protection\": false}}"}));
}

TEST_F(RunTest, NoFactoryIsAStartError) {
  ScopedDaemonFactory none{nullptr};
  auto st = run(ini, signals);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("start: ")) << st.error().Message();
}

}  // namespace
}  // namespace zlk::lifecycle
