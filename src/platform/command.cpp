#include "platform/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/fd.hpp"
#include "base/strings.hpp"

extern char** environ;

namespace zlk::platform {

SeamSlot<CommandRunner*> commandRunnerSeam;

namespace {

// Frees the spawn attributes and file actions on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

Status exitStatus(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Ok();
    return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const char* d = sigdescr_np(WTERMSIG(status));
    return Fail("signal: " + (d ? ToLower(d) : std::to_string(WTERMSIG(status))));
  }
  return Fail("unexpected wait status " + std::to_string(status));
}

// Waits for the child to end within `limit`; true when it ended (and was reaped).
bool waitWithin(pid_t pid, std::chrono::milliseconds limit, int& status) {
  Deadline deadline = std::chrono::steady_clock::now() + limit;
  OwnedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd.Valid()) {
      // The pidfd becomes readable when the child ends; waitpid above tells whether it has,
      // whatever the wait gave.
      (void)WaitReady(pidfd.Get(), POLLIN, deadline);
    } else {
      // Kernels without pidfd_open: look again shortly.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

class LinuxCommandRunnerImpl final : public CommandRunner {
 public:
  Status Run(const std::string& program, const std::vector<std::string>& args,
             std::chrono::milliseconds limit) override {
    SpawnSetup s;
    // Empty input, discarded output, and no descriptor of ours leaks into the program.
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    // The service blocks its signals for its signal thread; the program gets a clean
    // mask and default dispositions, and its own process group so that a kill at the
    // time limit also reaches anything it started.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    posix_spawnattr_setpgroup(&s.attr, 0);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int err = posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
    if (err != 0) return Fail(Error::Wrap("fork/exec " + program, Error::FromErrno(err)));

    int status = 0;
    if (waitWithin(pid, limit, status)) return exitStatus(status);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(Error::Timeout(program + ": killed after the time limit of " + std::to_string(limit.count()) +
                               " ms"));
  }
};

}  // namespace

CommandRunner& LinuxCommandRunner() {
  static LinuxCommandRunnerImpl impl;
  return impl;
}

CommandRunner& CurrentCommandRunner() {
  CommandRunner* p = commandRunnerSeam.Get();
  return p ? *p : LinuxCommandRunner();
}

}  // namespace zlk::platform
