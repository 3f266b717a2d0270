#include "net/listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zlk::net {

namespace {

// Without an eventfd, Accept looks at the closed flag this often.
constexpr int kPollRoundMs = 100;

}  // namespace

SocketFd::~SocketFd() {
  ::close(fd_);
}

std::string BoundName(int fd) {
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
  auto socket = std::make_shared<SocketFd>(fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return Fail(listenError("bind", errno));
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    if (!path.empty()) ::unlink(path.c_str());
    return Fail(listenError("listen", err));
  }
  if (path.empty()) return std::make_shared<Listener>(std::move(socket), BoundName(fd), false);
  return std::make_shared<Listener>(std::move(socket), path, true);
}

std::shared_ptr<Listener> Listener::FromFd(int fd) {
  // Accept must never block the task outside poll, whatever the descriptor came with.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return std::make_shared<Listener>(std::make_shared<SocketFd>(fd), BoundName(fd), false);
}

std::shared_ptr<Listener> Listener::Share(std::shared_ptr<SocketFd> socket, std::string addr) {
  return std::make_shared<Listener>(std::move(socket), std::move(addr), false);
}

Listener::Listener(std::shared_ptr<SocketFd> socket, std::string addr, bool removeOnClose)
    : socket_(std::move(socket)),
      fd_(socket_->Fd()),
      addr_(std::move(addr)),
      removeOnClose_(removeOnClose),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Only Close removes the socket file: a listener let go without Close (one replaced by a
// second listener at the same path, say) must not take the new socket's file with it.
Listener::~Listener() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Error Listener::opError(std::string_view op, const Error& cause) const {
  return Error::Wrap(std::string(op) + " unix " + addr_, cause);
}

Result<std::shared_ptr<Conn>> Listener::Accept() {
  for (;;) {
    // Checked before accepting, so a connection that arrives after Close stays queued
    // for the next server of a kept socket instead of being taken and dropped.
    if (Closed()) return Fail(opError("accept", ClosedError()));
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // Taken just as Close ran: served all the same, the next call reports the close.
    if (fd >= 0) return std::make_shared<Conn>(fd, addr_, "@");
    int err = errno;
    // An interrupted call, or a peer that gave up while queued: nothing to report.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (Closed()) return Fail(opError("accept", ClosedError()));
      return Fail(opError("accept", Error::FromErrno(err)));
    }
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = wakeFd_ >= 0 ? 2 : 1;
    if (::poll(p, n, wakeFd_ >= 0 ? -1 : kPollRoundMs) < 0 && errno != EINTR) {
      return Fail(opError("accept", Error::FromErrno(errno)));
    }
  }
}

Status Listener::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return Fail(opError("close", ClosedError()));
  closing_.Stop();
  // The eventfd stays readable from here on, so every later poll returns at once too.
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  if (removeOnClose_) ::unlink(addr_.c_str());
  return Ok();
}

bool Listener::SleepUnlessClosed(Duration d) {
  if (Closed()) return false;
  return CurrentClock().SleepFor(d, &closing_);
}

}  // namespace zlk::net
