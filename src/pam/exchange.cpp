/*
 * Carries one request to a unix-socket listener and turns whatever happens into an Outcome.
 * Exchange fixes an absolute deadline, opens the non-blocking socket and closes it again;
 * exchangeOn does the work in between, in strict order: connect, check the peer, send, receive.
 * The deadline is passed down to each wait, so the phases share one time budget. System errors
 * travel back through the fault record, separately from the Outcome.
 */
#include "pam/exchange.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace zlk::pam {

namespace {

// The monotonic clock is unaffected by changes to the wall clock, so a deadline built on it
// neither jumps nor stalls. 12 s and 345678901 ns give 12345.
long long monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for `events` until the deadline: 1 ready, 0 deadline passed, -1 error.
int waitFor(int fd, short events, long long deadline) {
  for (;;) {
    const long long left = deadline - monotonicMs();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    // Capping each wait keeps the cast within int; the loop then recomputes what is left. With
    // 150000 ms to go, the waits are 60000, 60000 and 30000.
    int r = poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left));
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return -1;
  }
}

// Whether the kernel names root or `uid` as the listener at the other end of `fd`.
bool trustedPeer(int fd, uid_t uid, ExchangeFault* fault) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  const bool failed = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0;
  if (failed || len != sizeof(cred)) {
    // A short length is no system failure and sets no errno, hence EPROTO.
    fault->err = failed ? errno : EPROTO;
    // The field's default of 0 would read as root, so an unknown peer is marked with the uid that
    // is no user.
    fault->peerUid = static_cast<uid_t>(-1);
    return false;
  }
  fault->peerUid = cred.uid;
  return cred.uid == 0 || cred.uid == uid;
}

Outcome exchangeOn(int fd, const AgentPeer& agent, const char* request, size_t requestLen, long long deadline,
                   char* reply, size_t replyCap, Action* action, Buf& message, ExchangeFault* fault) {
  int* savedErrno = &fault->err;
  const char* path = agent.socket;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t pathLen = std::strlen(path);
  // The path must be shorter than sun_path, so that the zeroed addr still ends it with a null
  // byte.
  if (pathLen == 0 || pathLen >= sizeof(addr.sun_path)) {
    *savedErrno = ENAMETOOLONG;
    return Outcome::kUnreachable;
  }
  std::memcpy(addr.sun_path, path, pathLen);
  // A unix socket connects at once or fails; EAGAIN means the agent's backlog is full,
  // which clears as it accepts, so try again until the deadline.
  for (;;) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      *savedErrno = errno;
      return Outcome::kUnreachable;
    }
    // Checked after an attempt, so connect is tried at least once even with no time left.
    if (monotonicMs() >= deadline) return Outcome::kTimeout;
    poll(nullptr, 0, 5);
  }
  if (!trustedPeer(fd, agent.uid, fault)) return Outcome::kUntrusted;

  for (size_t sent = 0; sent < requestLen;) {
    ssize_t n = send(fd, request + sent, requestLen - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      int w = waitFor(fd, POLLOUT, deadline);
      if (w == 0) return Outcome::kTimeout;
      // On a failed wait control falls through, and the errno recorded below is the one poll left.
      if (w > 0) continue;
    }
    *savedErrno = errno;
    return Outcome::kBadReply;
  }

  size_t got = 0;
  for (;;) {
    // Reached only while the reply is incomplete: one that exactly fills the buffer has already
    // returned below. Without this test, recv with zero room would return 0 and look like a close.
    if (got == replyCap) return Outcome::kBadReply;
    ssize_t n = recv(fd, reply + got, replyCap - got, 0);
    if (n == 0) return got == 0 ? Outcome::kClosed : Outcome::kBadReply;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        *savedErrno = errno;
        // The agent drops a request it refuses by closing; a reset is the same answer.
        return got == 0 && errno == ECONNRESET ? Outcome::kClosed : Outcome::kBadReply;
      }
      int w = waitFor(fd, POLLIN, deadline);
      if (w == 0) return Outcome::kTimeout;
      if (w < 0) {
        *savedErrno = errno;
        return Outcome::kBadReply;
      }
      continue;
    }
    got += static_cast<size_t>(n);
    switch (ParseReply(reply, got, action, message)) {
      case ParseStatus::kComplete: return Outcome::kReply;
      case ParseStatus::kMalformed: return Outcome::kBadReply;
      // Leaves only the switch; the next recv appends, and the parser sees everything from the
      // first byte again.
      case ParseStatus::kIncomplete: break;
    }
  }
}

}  // namespace

const char* OutcomeText(Outcome o) {
  switch (o) {
    case Outcome::kReply: return "reply";
    case Outcome::kClosed: return "connection closed without a reply";
    case Outcome::kUnreachable: return "cannot connect";
    case Outcome::kTimeout: return "timed out";
    case Outcome::kBadReply: return "bad reply";
    case Outcome::kUntrusted: return "listener not trusted";
  }
  return "?";
}

Outcome Exchange(const AgentPeer& agent, const char* request, size_t requestLen, int timeoutMs, char* reply,
                 size_t replyCap, Action* action, Buf& message, ExchangeFault* fault) {
  *fault = ExchangeFault{};
  int* savedErrno = &fault->err;
  const long long deadline = monotonicMs() + timeoutMs;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *savedErrno = errno;
    return Outcome::kUnreachable;
  }
  Outcome o = exchangeOn(fd, agent, request, requestLen, deadline, reply, replyCap, action, message, fault);
  close(fd);
  return o;
}

}  // namespace zlk::pam
