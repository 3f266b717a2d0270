#include "net/listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zlk::net {

namespace {

// The name a listening socket is bound to: a path, "@name" for the abstract space, or
// the empty text when it has none (or is no unix socket).
std::string boundName(int fd) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX) {
    return "";
  }
  size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  n = std::min(n, sizeof addr.sun_path);
  if (n == 0) return "";
  if (addr.sun_path[0] == '\0') {
    // Built by append: GCC 12 at -O3 sees a false overlap in "@" + std::string(...).
    std::string name = "@";
    name.append(addr.sun_path + 1, n - 1);
    return name;
  }
  return std::string(addr.sun_path, strnlen(addr.sun_path, n));
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::ListenUnix(const std::string& path) {
  auto listenError = [&](const char* step, int err) {
    return Error::Wrap("listen unix " + path, Error::Wrap(step, Error::FromErrno(err)));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail(listenError("bind", EINVAL));
  std::memcpy(addr.sun_path, path.data(), path.size());
  // An empty path binds to a fresh abstract name (the kernel's autobind): a socket that
  // exists but that nobody can find by path.
  socklen_t len = path.empty() ? sizeof(sa_family_t) : sizeof addr;

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(listenError("socket", errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(listenError("bind", err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
    return Fail(listenError("listen", err));
  }
  if (path.empty()) return std::make_shared<Listener>(fd, boundName(fd), false);
  return std::make_shared<Listener>(fd, path, true);
}

std::shared_ptr<Listener> Listener::FromFd(int fd) {
  // Accept must never block the task outside poll, whatever the descriptor came with.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return std::make_shared<Listener>(fd, boundName(fd), false);
}

Listener::Listener(int fd, std::string addr, bool removeOnClose)
    : fd_(fd), addr_(std::move(addr)), removeOnClose_(removeOnClose) {}

// Only Close removes the socket file: a listener let go without Close (one replaced by a
// second listener at the same path, say) must not take the new socket's file with it.
Listener::~Listener() {
  ::close(fd_);
}

Error Listener::opError(std::string_view op, const Error& cause) const {
  return Error::Wrap(std::string(op) + " unix " + addr_, cause);
}

Result<std::shared_ptr<Conn>> Listener::Accept() {
  for (;;) {
    if (Closed()) return Fail(opError("accept", ClosedError()));
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      if (Closed()) {
        ::close(fd);
        return Fail(opError("accept", ClosedError()));
      }
      return std::make_shared<Conn>(fd, addr_, "@");
    }
    int err = errno;
    // An interrupted call, or a peer that gave up while queued: nothing to report.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (Closed()) return Fail(opError("accept", ClosedError()));
      return Fail(opError("accept", Error::FromErrno(err)));
    }
    struct pollfd p {
      fd_, POLLIN, 0
    };
    // No time limit: Close wakes this poll through shutdown().
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
      return Fail(opError("accept", Error::FromErrno(errno)));
    }
  }
}

Status Listener::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return Fail(opError("close", ClosedError()));
  closing_.Stop();
  // shutdown() on a listening unix socket wakes pollers and refuses new connections; the
  // descriptor stays open until the last owner lets go.
  ::shutdown(fd_, SHUT_RDWR);
  if (removeOnClose_) ::unlink(addr_.c_str());
  return Ok();
}

bool Listener::SleepUnlessClosed(Duration d) {
  if (Closed()) return false;
  return CurrentClock().SleepFor(d, &closing_);
}

}  // namespace zlk::net
