#include "net/conn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zlk::net {

namespace {

int64_t toNanos(Deadline d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d.time_since_epoch()).count();
}

}  // namespace

Deadline DeadlineIn(Duration d) {
  return std::chrono::steady_clock::now() + d;
}

Error ClosedError() {
  return Error(std::string(kClosedText), "net.ErrClosed").WithCode(ErrorCode::kClosed);
}

const Error& EndOfStream() {
  static const Error eof = Error("EOF", "io.EOF").WithCode(ErrorCode::kEndOfStream);
  return eof;
}

bool IsEndOfStream(const Error& err) {
  return err.Code() == ErrorCode::kEndOfStream;
}

Conn::Conn(int fd, std::string local, std::string remote)
    : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}

Conn::~Conn() {
  ::close(fd_);
}

Error Conn::opError(std::string_view op, const Error& cause) const {
  std::string ctx(op);
  ctx += " unix ";
  if (!local_.empty()) ctx += local_ + "->";
  ctx += remote_;
  return Error::Wrap(ctx, cause);
}

void Conn::SetDeadline(Deadline d) {
  SetReadDeadline(d);
  SetWriteDeadline(d);
}
void Conn::SetReadDeadline(Deadline d) {
  readDeadline_.store(toNanos(d), std::memory_order_release);
}
void Conn::SetWriteDeadline(Deadline d) {
  writeDeadline_.store(toNanos(d), std::memory_order_release);
}

Status Conn::wait(short events, const std::atomic<int64_t>& deadline, std::string_view op) {
  for (;;) {
    if (Closed()) return Fail(opError(op, ClosedError()));
    int timeoutMs = -1;
    int64_t dl = deadline.load(std::memory_order_acquire);
    if (dl != 0) {
      int64_t now = toNanos(std::chrono::steady_clock::now());
      if (now >= dl) return Fail(opError(op, Error::Timeout()));
      // Round up so that the wait never ends just before the deadline.
      int64_t ms = (dl - now + 999999) / 1000000;
      timeoutMs = ms > 1000000 ? 1000000 : static_cast<int>(ms);
    }
    struct pollfd p {
      fd_, events, 0
    };
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno != EINTR) return Fail(opError(op, Error::FromErrno(errno)));
    // Ready, an error or hang-up condition, or a shutdown() by Close: the next system
    // call tells which.
    if (r > 0) return Ok();
  }
}

Result<size_t> Conn::Read(std::span<char> buf) {
  for (;;) {
    if (Closed()) return Fail(opError("read", ClosedError()));
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) {
      received_.store(true, std::memory_order_release);
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      // Close shuts the socket down, which reads as the end of the stream.
      if (Closed()) return Fail(opError("read", ClosedError()));
      if (buf.empty()) return size_t{0};
      return Fail(EndOfStream());
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(opError("read", Error::FromErrno(errno)));
    if (auto w = wait(POLLIN, readDeadline_, "read"); !w) return Fail(w.error());
  }
}

Result<size_t> Conn::TryRead(std::span<char> buf) {
  for (;;) {
    if (Closed()) return Fail(opError("read", ClosedError()));
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      received_.store(true, std::memory_order_release);
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      if (Closed()) return Fail(opError("read", ClosedError()));
      if (buf.empty()) return size_t{0};
      return Fail(EndOfStream());
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return Fail(opError("read", Error::FromErrno(errno)));
  }
}

Error Conn::ReadTimeoutError() const {
  return opError("read", Error::Timeout());
}

Status Conn::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    if (Closed()) return Fail(opError("write", ClosedError()));
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      int err = errno;
      if (Closed()) return Fail(opError("write", ClosedError()));
      return Fail(opError("write", Error::FromErrno(err)));
    }
    if (auto w = wait(POLLOUT, writeDeadline_, "write"); !w) return Fail(w.error());
  }
  return Ok();
}

Status Conn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return Fail(opError("close", ClosedError()));
  // Wakes a task blocked in poll on this socket; the descriptor stays valid until the
  // destructor, so nobody can touch a reused number. ENOTCONN (peer gone) is no failure.
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return Fail(opError("close", Error::FromErrno(errno)));
  }
  return Ok();
}

void Conn::StopReading() {
  if (readingStopped_.exchange(true, std::memory_order_acq_rel)) return;
  // Our own connected socket: a peer that has gone already (ENOTCONN) changes nothing.
  (void)::shutdown(fd_, SHUT_RD);
}

Result<std::shared_ptr<Conn>> DialUnix(const std::string& path, Duration timeout) {
  auto dialError = [&](const Error& cause) { return Error::Wrap("dial unix " + path, cause); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail(dialError(Error::FromErrno(EINVAL)));
  std::memcpy(addr.sun_path, path.data(), path.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(dialError(Error::FromErrno(errno)));
  // A unix connect waits only while the listener's backlog is full, and that wait is
  // bounded by the send time-out; a connect that would wait longer gives EAGAIN.
  if (timeout > Duration::zero()) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    if (us == 0) us = 1;
    struct timeval tv {
      static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)
    };
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int err = errno;
    ::close(fd);
    if (err == EAGAIN && timeout > Duration::zero()) return Fail(dialError(Error::Timeout()));
    return Fail(dialError(Error::FromErrno(err)));
  }
  struct timeval zero {};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof zero);
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return std::make_shared<Conn>(fd, "@", path);
}

}  // namespace zlk::net
