#include "base/fd.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zlk {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    (void)Close();  // the descriptor being replaced has no one left to report to
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Status OwnedFd::Close() {
  int fd = std::exchange(fd_, -1);
  if (fd < 0 || ::close(fd) == 0 || errno == EINTR) return Ok();
  return Fail(Error::FromErrno(errno));
}

Result<OwnedFd> ConnectUnix(std::string_view path, int type, Duration sendTimeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail(Error::FromErrno(EINVAL));
  std::memcpy(addr.sun_path, path.data(), path.size());

  OwnedFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return Fail(Error::FromErrno(errno));
  if (sendTimeout > Duration::zero()) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(sendTimeout).count();
    if (us == 0) us = 1;  // a zero time-out would mean no limit at all
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    if (::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      return Fail(Error::FromErrno(errno));
    }
  }
  int r;
  do {
    r = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Fail(Error::FromErrno(errno));
  return fd;
}

Status WaitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline != Deadline{}) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) return Fail(Error::Timeout());
      // Rounded up, so that the wait never ends just before the deadline; capped, so that
      // a far deadline fits poll's int.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = ms > 1000000 ? 1000000 : static_cast<int>(ms);
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeoutMs);
    if (n > 0) return Ok();
    if (n < 0 && errno != EINTR) return Fail(Error::FromErrno(errno));
  }
}

}  // namespace zlk
