#include "lifecycle/crash_record.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "lifecycle/period.hpp"
#include "lifecycle/watchdog.hpp"

extern char** environ;

namespace zlk::lifecycle {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};

// Big enough for any list the watchdog keeps in practice (9 bytes a timestamp); a larger
// file is left alone rather than cut.
constexpr size_t kMaxTimestamps = 4096;
constexpr size_t kFileBuffer = 16 + kMaxTimestamps * 9;

// Fixed buffers: the crash path must not allocate. Only the thread that won g_recording
// touches them.
char g_in[kFileBuffer + 1];
char g_out[kFileBuffer];
int64_t g_ts[kMaxTimestamps + 1];

std::atomic<bool> g_recording{false};
std::atomic<bool> g_terminating{false};
thread_local std::exception_ptr t_captured;
std::terminate_handler g_previousTerminate = nullptr;
// An alternate stack for the main thread, so a stack overflow there is still recorded.
alignas(16) char g_altStack[64 * 1024];

// Reads the whole file into g_in; 0 bytes for a missing file. False for any other error or
// a file larger than the buffer.
bool readRecord(const char* path, size_t& len) {
  len = 0;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT;
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, g_in + len, sizeof g_in - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
    if (len == sizeof g_in) {
      ok = false;  // more than the buffer holds
      break;
    }
  }
  ::close(fd);
  return ok;
}

void writeRecord(const char* path, const char* data, size_t len) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    len -= static_cast<size_t>(n);
  }
  ::close(fd);
}

void sleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The watchdog's command with empty input and discarded output, killed after
// agentBinTimeout, as the callback would run it.
void runCommand(char* const* argv) {
  pid_t pid = ::_Fork();
  if (pid < 0) return;
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // The child must not inherit the dying process's blocked signals.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, environ);
    ::_exit(127);
  }
  const long limitMs = std::chrono::duration_cast<std::chrono::milliseconds>(agentBinTimeout).count();
  for (long waited = 0;; waited += 10) {
    int status;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (waited >= limitMs) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    sleepMs(10);
  }
}

int64_t realNowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Records the crash once per process: a second fault on another thread waits for the
// first to end the process.
void recordOnce() {
  if (g_recording.exchange(true)) {
    for (;;) ::pause();
  }
  RecordCrash(failureWatchdog(), realNowNs());
}

void onFatalSignal(int sig) {
  const int saved = errno;
  if (!g_terminating.load()) recordOnce();
  errno = saved;
  // The default action, so the process ends as it would have (core dump included): the
  // signal is blocked while this handler runs and is delivered on return; a fault
  // raised by the instruction itself would also recur.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

[[noreturn]] void onTerminate() {
  std::exception_ptr current = std::current_exception();
  // An exception that the fault capture recorded is not counted a second time.
  if (!(current && current == t_captured)) recordOnce();
  // The abort that follows is the same failure.
  g_terminating.store(true);
  if (g_previousTerminate) g_previousTerminate();
  ::abort();
}

}  // namespace

bool RecordCrash(FailureWatchdog& w, int64_t nowNs) noexcept {
  const FailureWatchdog::CrashView v = w.ForCrash();
  if (!v.enabled) return false;
  size_t len;
  if (!readRecord(v.path, len)) return false;
  size_t n;
  if (!DecodeTimestamps(std::string_view(g_in, len), g_ts, kMaxTimestamps, &n)) return false;
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (WithinPeriod(nowNs, g_ts[i], v.periodNs)) g_ts[kept++] = g_ts[i];
  }
  g_ts[kept++] = nowNs;
  const size_t limit = v.limit < 0 ? 0 : static_cast<size_t>(v.limit);
  bool tripped = false;
  size_t first = 0;
  if (kept > limit) {
    first = kept - limit;
    tripped = true;
  }
  size_t out = EncodeTimestamps(g_ts + first, kept - first, g_out, sizeof g_out);
  if (out > 0) writeRecord(v.path, g_out, out);
  if (tripped && v.command != nullptr) runCommand(v.command);
  return true;
}

void NoteCapturedFault(const std::exception_ptr& fault) {
  t_captured = fault;
}

void InstallCrashCapture() {
  (void)failureWatchdog();  // built now: a handler must not run its first-use set-up
  InstallFaultCapture();
  stack_t ss{};
  ss.ss_sp = g_altStack;
  ss.ss_size = sizeof g_altStack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = onFatalSignal;
  sigemptyset(&sa.sa_mask);
  // Every fatal signal is held off while one is handled, so a second fault on this
  // thread ends the process by its default action instead of re-entering.
  for (int sig : kFatalSignals) sigaddset(&sa.sa_mask, sig);
  sa.sa_flags = SA_ONSTACK;
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
  g_previousTerminate = std::set_terminate(onTerminate);
}

}  // namespace zlk::lifecycle
