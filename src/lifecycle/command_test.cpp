// The command runner seam and disableFtpIntegration with real child processes.
#include "platform/command.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "lifecycle/watchdog.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "zlk/settings.hpp"

namespace zlk::lifecycle {
namespace {

using namespace std::chrono_literals;

// The first line names the interpreter and the mode makes the file executable, so the runner can
// start it directly as a program.
std::string writeScript(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  std::string p = dir.Write(name, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

// A file that cannot be opened reads as an empty string; the wait for a vanished /proc entry below
// relies on this.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `script` in place of whatever program is asked for, recording the name asked for.
class Substitute : public platform::CommandRunnerWrapper {
 public:
  // Wraps the real runner, so the substituted script still runs as a true child process.
  explicit Substitute(std::string script)
      : CommandRunnerWrapper(platform::LinuxCommandRunner()), script_(script) {}
  Status Run(const std::string& program, const std::vector<std::string>& args,
             std::chrono::milliseconds limit) override {
    asked.push_back(program);
    // Only the program is swapped: arguments and time limit pass through, which lets the script
    // record what the caller really sent.
    return CommandRunnerWrapper::Run(script_, args, limit);
  }
  std::vector<std::string> asked;

 private:
  std::string script_;
};

TEST(CommandRunnerTest, Outcomes) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string body;  // empty: no such program
    std::string want;  // "" for success, else the error text
  };
  const Case cases[] = {
      {"success", "exit 0\n", ""},
      {"exit status", "exit 3\n", "exit status 3"},
      {"killed by a signal", "kill -TERM $$\n", "signal: terminated"},
      {"missing program", "", "fork/exec " + dir.File("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row with a body overwrites the same s.sh. In the signal row, $$ is the script's own
    // shell, so the script ends by SIGTERM and not by an exit status.
    std::string program = c.body.empty() ? dir.File("missing") : writeScript(dir, "s.sh", c.body);
    auto st = platform::LinuxCommandRunner().Run(program, {}, 10s);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

// Shows that arguments reach the tool untouched, that its input is empty and that the caller's
// blocked signals do not carry over.
TEST(CommandRunnerTest, NoShellEmptyInputCleanSignalMask) {
  testing::TempDir dir;
  std::string d = dir.Path();
  std::string script = writeScript(dir, "tool.sh",
                                   "printf '%s\\n' \"$@\" > " + d +
                                       "/args\n"
                                       "cat > " +
                                       d +
                                       "/stdin\n"
                                       // grep's own mask, inherited through the shell: the
                                       // shell itself blocks signals for a moment around fork.
                                       "grep SigBlk /proc/self/status > " +
                                       d +
                                       "/sigblk\n"
                                       "echo to-stdout; echo to-stderr >&2\n");
  // The service runs with its handled signals blocked; the tool must not inherit that.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  // Blocks SIGHUP in this thread so that there is a mask to inherit; the old mask is kept for
  // putting back.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto st = platform::LinuxCommandRunner().Run(script, {"$(touch " + d + "/pwned)", "a b", ""}, 10s);
  // Restored before the first assertion, since a failed ASSERT would otherwise leave SIGHUP
  // blocked for later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // printf writes one line per argument: the command substitution stays literal text, "a b" stays
  // one argument, and the empty one gives the blank last line.
  EXPECT_EQ(slurp(d + "/args"), "$(touch " + d + "/pwned)\na b\n\n");
  EXPECT_EQ(slurp(d + "/stdin"), "");
#ifndef __SANITIZE_THREAD__  // ThreadSanitizer's own posix_spawn blocks every signal in the child
  // SIGHUP is signal 1 and so the lowest bit: an inherited mask would end in 1.
  EXPECT_EQ(slurp(d + "/sigblk"), "SigBlk:\t0000000000000000\n");
#endif
  struct stat sb;
  // The file would exist only if some shell had expanded the first argument.
  EXPECT_NE(::stat((d + "/pwned").c_str(), &sb), 0);
}

TEST(CommandRunnerTest, KilledWithItsChildrenAtTheTimeLimit) {
  testing::TempDir dir;
  std::string pidFile = dir.File("child.pid");
  // The script starts a child of its own, notes its pid and waits, so the limit strikes while both
  // are alive.
  std::string script = writeScript(dir, "slow.sh", "sleep 30 &\necho $! > " + pidFile + "\nwait\n");
  auto begin = std::chrono::steady_clock::now();
  auto st = platform::LinuxCommandRunner().Run(script, {}, 300ms);
  // Well below the 30 seconds of the sleep, so a runner that waited for the grandchild would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().IsTimeout()) << st.error().Message();

  // The program's own child went with it (it is reaped by init, so allow a moment).
  pid_t child = std::stoi(slurp(pidFile));
  bool gone = false;
  // Polls up to 200 times at 10 ms, about two seconds. An empty stat means that the process is
  // gone, and state Z after the command name means dead but not yet reaped.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::string stat = slurp("/proc/" + std::to_string(child) + "/stat");
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  // Keeps a surviving sleep from outliving a failed test.
  if (!gone) ::kill(child, SIGKILL);
}

TEST(CommandRunnerTest, WatchdogTripsAtTheEleventhFailureWithARealTool) {
  testing::TempDir dir;
  std::string d = dir.Path();
  // The script appends, so a second run would show up as extra lines in the files compared below.
  std::string script = writeScript(dir, "zelkora-agent",
                                   "printf '%s\\n' \"$@\" >> " + d +
                                       "/args\n"
                                       "cat >> " +
                                       d + "/stdin\n");
  Substitute runner(script);
  // Installed before any failure is recorded, so the callback's request for the agent tool reaches
  // the script.
  platform::ScopedCommandRunner scoped(runner);
  FailureWatchdog w(dir.File("watch"), disableFtpIntegration);
  testing::LogCapture logs;
  TimePoint t0 = FromUnixSeconds(1700000000);
  // The times are passed in, so nothing waits. Failures at minutes 0 to 9 must not trip the
  // watchdog; the eleventh, at minute 10, must.
  for (int i = 0; i < 10; ++i) w.RecordFailure(t0 + i * 1min);
  EXPECT_TRUE(runner.asked.empty());
  w.RecordFailure(t0 + 10min);
  // An ASSERT, because the next line indexes the first element.
  ASSERT_EQ(runner.asked.size(), 1u);
  EXPECT_EQ(runner.asked[0], settings::kAgentTool);
  EXPECT_EQ(slurp(d + "/args"), "config\nupdate\n{\"PAM\": {\"ftp_protection\": false}}\n");
  EXPECT_EQ(slurp(d + "/stdin"), "");
  EXPECT_FALSE(logs.Contains("failed to execute callback")) << logs.Text();
}

}  // namespace
}  // namespace zlk::lifecycle
