#include "lifecycle/no_core.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace zlk::lifecycle {
namespace {

// In a child that allowed cores before: afterwards it is not dumpable, may write no core
// and still dies by the signal of its crash.
TEST(NoCoreTest, ACrashAfterwardsLeavesNoCore) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit some{1 << 20, RLIM_INFINITY};
    (void)setrlimit(RLIMIT_CORE, &some);
    if (prctl(PR_GET_DUMPABLE) != 1 || !ForbidCoreDumps()) _exit(10);
    rlimit now{};
    if (prctl(PR_GET_DUMPABLE) != 0 || getrlimit(RLIMIT_CORE, &now) != 0 || now.rlim_cur != 0 ||
        now.rlim_max != 0)
      _exit(11);
    signal(SIGABRT, SIG_DFL);
    abort();
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_FALSE(WCOREDUMP(status));
}

}  // namespace
}  // namespace zlk::lifecycle
