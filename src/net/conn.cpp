#include "net/conn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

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

Conn::~Conn() = default;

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
    // Ready, an error or hang-up condition, or a shutdown() by Close: the next system call
    // tells which.
    const int64_t planned = deadline.load(std::memory_order_acquire);
    auto st = WaitReady(fd_.Get(), events, Deadline{std::chrono::nanoseconds(planned)});
    if (st) return Ok();
    // The deadline may be moved from another thread during the wait: the wait ends at the
    // deadline in force when the planned one passed.
    if (st.error().IsTimeout() && deadline.load(std::memory_order_acquire) != planned) continue;
    return Fail(opError(op, st.error()));
  }
}

Result<std::optional<size_t>> Conn::recvOnce(std::span<char> buf, int flags) {
  for (;;) {
    if (Closed()) return Fail(opError("read", ClosedError()));
    ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), flags);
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
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return Fail(opError("read", Error::FromErrno(errno)));
  }
}

Result<size_t> Conn::Read(std::span<char> buf) {
  for (;;) {
    auto n = recvOnce(buf, 0);
    if (!n) return Fail(n.error());
    if (n->has_value()) return **n;
    if (auto w = wait(POLLIN, readDeadline_, "read"); !w) return Fail(w.error());
  }
}

Result<size_t> Conn::TryRead(std::span<char> buf) {
  auto n = recvOnce(buf, MSG_DONTWAIT);
  if (!n) return Fail(n.error());
  return n->value_or(0);
}

Error Conn::ReadTimeoutError() const {
  return opError("read", Error::Timeout());
}

Status Conn::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    if (Closed()) return Fail(opError("write", ClosedError()));
    ssize_t n = ::send(fd_.Get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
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
  if (::shutdown(fd_.Get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return Fail(opError("close", Error::FromErrno(errno)));
  }
  return Ok();
}

void Conn::StopReading() {
  if (readingStopped_.exchange(true, std::memory_order_acq_rel)) return;
  // Our own connected socket: a peer that has gone already (ENOTCONN) changes nothing.
  (void)::shutdown(fd_.Get(), SHUT_RD);
}

Result<std::shared_ptr<Conn>> DialUnix(const std::string& path, Duration timeout) {
  auto fd = ConnectUnix(path, SOCK_STREAM, timeout);
  if (!fd) {
    Error cause = fd.error();
    // The send time-out that bounds a connect ends it with EAGAIN.
    if (cause.Errno() == EAGAIN && timeout > Duration::zero()) cause = Error::Timeout();
    return Fail(Error::Wrap("dial unix " + path, cause));
  }
  // From here on, waits are bounded by poll and the connection's own deadlines.
  timeval zero{};
  (void)::setsockopt(fd->Get(), SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof zero);
  int flags = ::fcntl(fd->Get(), F_GETFL);
  (void)::fcntl(fd->Get(), F_SETFL, flags | O_NONBLOCK);
  return std::make_shared<Conn>(fd->Release(), "@", path);
}

}  // namespace zlk::net
