/*
 * A forked child serves a Unix socket under another user's ids and talks to the test over two
 * pipes: `ready` carries one byte once the socket listens, `report` carries what each connection
 * sent. The constructor forks and waits for that byte, Received() cuts the report stream back into
 * messages, and the destructor kills the child, whose accept loop has no normal end.
 */
#include "testing/foreign_listener.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace zlk::testing {

namespace {

// The child's whole life; only system calls after the fork.
[[noreturn]] void serveAs(const std::string& path, uid_t uid, gid_t gid, const std::string& reply, int report,
                          int ready) {
  // setuid comes last: once the process is no longer root, setgroups and setgid would be refused.
  if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
  int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size() < sizeof(a.sun_path) ? path.size() : 0);
  if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(l, 16) != 0) _exit(3);
  if (write(ready, "r", 1) != 1) _exit(4);
  close(ready);
  for (;;) {
    int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    char buf[8192];
    size_t got = 0;
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 500) <= 0) break;
      ssize_t n = read(c, buf + got, sizeof(buf) - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got == sizeof(buf)) break;
      // With a reply to give, a '}' among the bytes ends the reading at once, so a client that
      // keeps its connection open for the answer gets it without the 500 ms of silence.
      if (!reply.empty() && std::memchr(buf, '}', got) != nullptr) break;  // one whole request
    }
    if (got > 0 && !reply.empty()) (void)!write(c, reply.data(), reply.size());
    close(c);
    const uint32_t len = static_cast<uint32_t>(got);
    if (write(report, &len, 4) != 4 || write(report, buf, got) != static_cast<ssize_t>(got)) _exit(5);
  }
}

}  // namespace

bool NobodyIds(uid_t* uid, gid_t* gid) {
  passwd* pw = getpwnam("nobody");
  if (pw == nullptr) return false;
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  return true;
}

ForeignListener::ForeignListener(const std::string& dir, const std::string& name, uid_t uid, gid_t gid,
                                 std::string reply)
    : path_(dir + "/" + name) {
  if (geteuid() != 0) return;
  mkdir(dir.c_str(), 0777);
  if (chmod(dir.c_str(), 0777) != 0) return;
  int report[2], ready[2];
  if (pipe2(report, O_CLOEXEC) != 0) return;
  if (pipe2(ready, O_CLOEXEC) != 0) {
    close(report[0]), close(report[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(report[0]), close(ready[0]);
    serveAs(path_, uid, gid, reply, report[1], ready[1]);
  }
  // With the parent's write ends closed, a child that dies before it listens ends the pipe: the
  // read below gives 0 and started_ stays false without the full 10 s.
  close(report[1]), close(ready[1]);
  report_ = report[0];
  char b = 0;
  pollfd p{ready[0], POLLIN, 0};
  started_ = pid_ > 0 && poll(&p, 1, 10000) == 1 && read(ready[0], &b, 1) == 1;
  close(ready[0]);
}

ForeignListener::~ForeignListener() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (report_ >= 0) close(report_);
  unlink(path_.c_str());
}

// `connections` counts from the listener's start, not from this call: after Received(1, ...),
// Received(2, ...) waits for one more and returns both.
std::vector<std::string> ForeignListener::Received(size_t connections, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (received_.size() < connections && report_ >= 0) {
    // Whole reports first, then more bytes from the child.
    if (pending_.size() >= 4) {
      uint32_t len = 0;
      std::memcpy(&len, pending_.data(), 4);
      // A read may end inside a report: one of 5 bytes takes 9 in the pipe, so with 6 pending the
      // loop reads on.
      if (pending_.size() >= 4 + len) {
        received_.push_back(pending_.substr(4, len));
        pending_.erase(0, 4 + len);
        continue;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
            .count();
    pollfd p{report_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) break;
    char buf[8192];
    ssize_t n = read(report_, buf, sizeof(buf));
    if (n <= 0) break;
    pending_.append(buf, static_cast<size_t>(n));
  }
  return received_;
}

}  // namespace zlk::testing
