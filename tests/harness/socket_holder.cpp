// A service manager's socket activation, as far as the agent can tell it apart from
// systemd: binds unix stream sockets, starts the program with them (LISTEN_FDS and
// LISTEN_PID set, the sockets from descriptor 3 on) and keeps its own copies open for
// as long as it runs. systemd-socket-activate hands its sockets over and keeps none,
// so it cannot show what the agent does to the manager's copies.
//
// Usage: socket_holder -l PATH [-l PATH ...] PROGRAM [ARGS ...]
// SIGHUP, SIGINT and SIGTERM are passed on to the program. When the program has ended,
// the holder writes "socket_holder: program exited with status N" to standard error and
// then answers connections on its own copies, writing "held PATH\n" on each, until every
// socket has answered one (or a minute has passed); it ends with the program's status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_child = 0;

void forward(int sig) {
  if (g_child > 0) ::kill(g_child, sig);
}

int listenAt(const std::string& path) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) return -1;
  ::chmod(path.c_str(), 0660);  // as the packaged socket unit sets it
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  int i = 1;
  while (i + 1 < argc && std::strcmp(argv[i], "-l") == 0) {
    paths.emplace_back(argv[i + 1]);
    i += 2;
  }
  if (paths.empty() || i >= argc) {
    std::fprintf(stderr, "usage: socket_holder -l PATH [-l PATH ...] PROGRAM [ARGS ...]\n");
    return 2;
  }
  std::vector<int> fds;
  for (const auto& p : paths) {
    int fd = listenAt(p);
    if (fd < 0) {
      std::fprintf(stderr, "socket_holder: listen %s: %s\n", p.c_str(), std::strerror(errno));
      return 2;
    }
    fds.push_back(fd);
  }

  struct sigaction sa {};
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) ::sigaction(sig, &sa, nullptr);

  pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    // Moved out of the way first, so that placing them from 3 on overwrites none of them.
    std::vector<int> high;
    for (int fd : fds) high.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
    for (size_t k = 0; k < high.size(); ++k) {
      if (::dup2(high[k], 3 + static_cast<int>(k)) < 0) _exit(127);  // dup2 clears close-on-exec
    }
    std::string n = std::to_string(high.size()), pid = std::to_string(::getpid());
    ::setenv("LISTEN_FDS", n.c_str(), 1);
    ::setenv("LISTEN_PID", pid.c_str(), 1);
    ::unsetenv("LISTEN_FDNAMES");
    // The program must not outlive a holder that was killed (a test that gave up).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) ::sigaction(sig, &dfl, nullptr);
    ::execvp(argv[i], argv + i);
    _exit(127);
  }
  g_child = child;

  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  g_child = 0;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::fprintf(stderr, "socket_holder: program exited with status %d\n", code);

  // The service manager would now wait for the next connection to start the program
  // again; answering it shows that our copies still take connections.
  std::vector<bool> answered(fds.size(), false);
  size_t left = fds.size();
  for (int rounds = 0; left > 0 && rounds < 600; ++rounds) {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    for (size_t k = 0; k < p.size(); ++k) {
      if (!(p[k].revents & POLLIN)) continue;
      int c = ::accept4(fds[k], nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string line = "held " + paths[k] + "\n";
      (void)!::write(c, line.data(), line.size());
      ::close(c);
      if (!answered[k]) {
        answered[k] = true;
        --left;
      }
    }
  }
  for (int fd : fds) ::close(fd);
  return code;
}
