// A connected unix stream socket with read and write deadlines, and the errors of the
// socket layer. Reads and writes block (poll with the deadline), never the whole thread
// pool: every connection has a task of its own.
// Thread-safety: one reader and one writer may work at once, and Close, the deadline
// setters and the accessors are safe from any thread. Close wakes a blocked reader or
// writer with shutdown(); the descriptor itself is closed once, by the destructor, when
// the last owner lets go, so no thread can ever use a number that was reused.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"

namespace zlk::net {

// Deadlines run on the monotonic clock: they bound real waits on the kernel. The zero
// value means "no deadline".
using Deadline = zlk::Deadline;
// The deadline `d` from now.
Deadline DeadlineIn(Duration d);

// The text that our closed-listener and closed-connection errors carry.
inline constexpr std::string_view kClosedText = "use of closed network connection";
// The error of an operation on a closed listener or connection.
Error ClosedError();
// The end-of-stream value that Read returns, always this very value (type "io.EOF").
const Error& EndOfStream();
// True for the end-of-stream value itself, false for an error that wraps it.
bool IsEndOfStream(const Error& err);

class Conn {
 public:
  // Takes ownership of `fd`, a connected stream socket. `local` and `remote` name the
  // two ends in error texts (a socket path, or empty for an unnamed end).
  Conn(int fd, std::string local, std::string remote);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One read of at most buf.size() bytes. At the peer's end of stream: EndOfStream().
  // At the read deadline: an error with IsTimeout().
  Result<size_t> Read(std::span<char> buf);
  // Writes all of `data` or fails (a peer that went away gives EPIPE, see Errno()).
  Status Write(std::string_view data);
  // One read that never waits, for the serving loop: the bytes read, 0 when nothing is
  // there yet, EndOfStream() at the peer's end, the closed error once closed.
  Result<size_t> TryRead(std::span<char> buf);
  // The error of a read whose deadline passed, as Read gives it.
  Error ReadTimeoutError() const;

  void SetDeadline(Deadline d);
  void SetReadDeadline(Deadline d);
  void SetWriteDeadline(Deadline d);
  // The read deadline in steady-clock nanoseconds, 0 for none.
  int64_t ReadDeadlineNanos() const { return readDeadline_.load(std::memory_order_acquire); }

  // Ends the reading side only: reads return what the peer had already sent, then the end
  // of stream (a blocked read wakes); writes still reach the peer. Used to let a request
  // already received be answered while no new one is taken. Only the first call acts.
  void StopReading();
  // True once a read has returned data: the peer has begun (or sent) a request.
  bool Received() const { return received_.load(std::memory_order_acquire); }
  // Ends the connection: later and blocked reads and writes fail with the closed error.
  // A second Close fails with the closed error.
  Status Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // The descriptor, for socket options such as the peer credentials. Valid for the life
  // of this object.
  int Fd() const { return fd_.Get(); }
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

 private:
  // "op unix local->remote: cause", as the error of one operation.
  Error opError(std::string_view op, const Error& cause) const;
  // Waits until the socket is ready for `events` or the deadline passes.
  Status wait(short events, const std::atomic<int64_t>& deadline, std::string_view op);
  // One recv with `flags`: the bytes read, or nullopt when nothing is there yet.
  Result<std::optional<size_t>> recvOnce(std::span<char> buf, int flags);

  const OwnedFd fd_;
  const std::string local_;
  const std::string remote_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> received_{false};
  std::atomic<bool> readingStopped_{false};
  std::atomic<int64_t> readDeadline_{0};   // steady-clock nanoseconds, 0 = none
  std::atomic<int64_t> writeDeadline_{0};  // steady-clock nanoseconds, 0 = none
};

// Connects to the unix socket at `path` within `timeout` (zero or less: no time limit).
Result<std::shared_ptr<Conn>> DialUnix(const std::string& path, Duration timeout);

}  // namespace zlk::net
