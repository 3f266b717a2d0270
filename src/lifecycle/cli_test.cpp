// The built zelkora-pam binary's command line: help, bad options, and a configuration
// file that cannot be read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

// Starts the binary at ZLK_BINARY as a child process and checks its exit status and what it writes
// to standard error. Each test hands arguments to runBinary, which spawns the child, drains its
// standard error through a pipe, reaps it and returns an Outcome to compare. Tests that need files
// on disk make their own temporary directory.
extern char** environ;

namespace {

// The defaults are also what a failed spawn returns, so a status of -1 matches none of the
// expected exit codes.
struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string err;  // standard error
};

// Runs the binary with `args`, standard error captured, for at most 20 seconds.
Outcome runBinary(const std::vector<std::string>& args) {
  int pipeFds[2];
  // Both ends close in the child on exec; the copy that adddup2 makes as descriptor 2 does not
  // inherit the flag and stays open.
  EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Standard output is discarded, so text found in Outcome::err was written to standard error.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  // The path is also argv[0], which the expected "Usage of" line repeats. The other pointers
  // borrow from args, which outlives the spawn.
  std::vector<char*> argv{const_cast<char*>(ZLK_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int err = posix_spawn(&pid, ZLK_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  Outcome out;
  if (err != 0) {
    ADD_FAILURE() << "spawn: " << err;
    ::close(pipeFds[0]);
    return out;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[4096];
  // Read returns 0 only when no write end is left open, which is why the parent closes its own
  // copy before this loop.
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd p = {pipeFds[0], POLLIN, 0};
    // The time left is worked out anew on each pass, so steady output cannot stretch the limit. It
    // is tested before poll because a negative timeout would wait forever.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "the binary did not end";
      ::kill(pid, SIGKILL);
      // Leaves the loop rather than the function, so the killed child is still reaped below; its
      // status stays -1.
      break;
    }
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.err.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) out.status = WEXITSTATUS(status);
  return out;
}

TEST(BinaryCommandLineTest, HelpAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  };
  const Case cases[] = {
      {{"-h"}, 0, std::string("Usage of ") + ZLK_BINARY + ":"},
      {{"--help"}, 0, std::string("Usage of ") + ZLK_BINARY + ":"},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"-f"}, 2, "flag needs an argument: -f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome o = runBinary(c.args);
    EXPECT_EQ(o.status, c.status);
    // Without a newline, find gives npos and substr compares the whole text.
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.firstLine) << o.err;
    EXPECT_NE(o.err.find("  -f string\n    \tini file path (default \""), std::string::npos) << o.err;
  }
}

// -t reads the file as a start would and says what is wrong; 0 only when an agent can run
// on it. -version prints the version.
TEST(BinaryCommandLineTest, CheckAndVersion) {
  zlk::testing::TempDir dir;
  dir.Write("key", "k3y");
  const std::string keyLine = "shared_key_file = " + dir.File("key") + "\n";
  struct Case {
    const char* name;
    std::string ini;
    int status;
    std::vector<std::string> wants;
  };
  // Out-of-range values and unread keys still exit with 0. The spelling ATTEMTPS has to stay
  // wrong, as the case wants the warning for an unknown key.
  const Case cases[] = {
      {"usable", keyLine + "USER_LOCK_ATTEMPTS = 3\n", 0, {": ok\n"}},
      {"warnings and unread keys",
       keyLine + "USER_LOCK_ATTEMPTS = 101\nUSER_LOCK_ATTEMTPS = 3\n[x]\nsocket = /s\n",
       0,
       {"Value in config file is out of range 101", "key USER_LOCK_ATTEMTPS is not a setting: ignored",
        "key socket in section [x] is ignored", ": ok\n"}},
      {"unparsable", "[broken\n", 1, {": fail to read config: "}},
      {"log in a missing directory",
       keyLine + "log = " + dir.File("none/agent.log") + "\n",
       1,
       {"log " + dir.File("none/agent.log") + " cannot be written: No such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write("zlk.ini", c.ini);
    Outcome o = runBinary({"-t", "-f", path});
    EXPECT_EQ(o.status, c.status) << o.err;
    for (const auto& w : c.wants) EXPECT_NE(o.err.find(w), std::string::npos) << o.err << " wants " << w;
  }
  Outcome missing = runBinary({"-t", "-f", dir.File("none.ini")});
  EXPECT_EQ(missing.status, 1);
  // Compared whole, so any extra line on standard error fails the test.
  EXPECT_EQ(missing.err, "zelkora-pam: " + dir.File("none.ini") + ": fail to read config: open " +
                             dir.File("none.ini") + ": no such file or directory\n");

  Outcome help = runBinary({"--help"});
  EXPECT_NE(help.err.find(" ctl COMMAND [ARGS]"), std::string::npos) << help.err;
  EXPECT_EQ(runBinary({"--version"}).status, 0);
}

TEST(BinaryCommandLineTest, MissingConfigurationIsFatal) {
  zlk::testing::TempDir dir;
  std::string path = dir.File("none.ini");
  Outcome o = runBinary({"-f", path});
  EXPECT_EQ(o.status, 1);
  // Without -t the same failure arrives as a log record, so it is searched for as a part of the
  // output.
  std::string want =
      "level=fatal msg=\"start: fail to read config: open " + path + ": no such file or directory\"";
  EXPECT_NE(o.err.find(want), std::string::npos) << o.err;
  EXPECT_NE(o.err.find(" error=\"start: "), std::string::npos) << o.err;
}

}  // namespace
