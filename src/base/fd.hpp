// An owned file descriptor, and the two pieces of socket plumbing built on it: connecting
// to a unix socket path, and waiting until a descriptor is ready or a deadline passes.
// Thread-safety: an OwnedFd belongs to one owner at a time (move it to hand it on); the
// free functions keep no state and may run on any thread.
#pragma once

#include <chrono>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace zlk {

// Deadlines for waits on the kernel run on the monotonic clock, which no test moves. The
// zero value means "no deadline".
using Deadline = std::chrono::steady_clock::time_point;

// Closes its descriptor exactly once: in Close or in the destructor, whichever comes
// first. It never calls shutdown(): a socket may have other holders (a service manager
// keeps its own copy of the sockets it hands over), and shutdown() would end it for them too.
class OwnedFd {
 public:
  OwnedFd() = default;
  // Takes ownership of `fd`; a negative number holds nothing (a failed open or socket).
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { (void)Close(); }  // nobody is left to tell about a failed close
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Hands the number to the caller, who closes it from now on.
  int Release() { return std::exchange(fd_, -1); }
  // Closes now; later calls and the destructor do nothing. close() reports a delayed write
  // error of some file systems here; EINTR is no error, since Linux has closed the number
  // by then and trying again could close one that another thread has just opened.
  Status Close();

 private:
  int fd_ = -1;
};

// A new socket of `type` (SOCK_STREAM, SOCK_DGRAM) connected to the unix socket `path`. A
// connect to a stream listener waits only while the listener's backlog is full; `sendTimeout`
// (zero or less: no limit) bounds that wait, after which the error's Errno() is EAGAIN, and
// stays set on the socket for blocking sends. The errors carry the system's error number
// only (a path too long for a socket address gives EINVAL): callers add their context.
Result<OwnedFd> ConnectUnix(std::string_view path, int type, Duration sendTimeout);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), has an error or hang-up
// condition (the next call on it tells which), or `deadline` passes, which gives an error
// with IsTimeout(). A zero deadline waits without limit.
Status WaitReady(int fd, short events, Deadline deadline);

}  // namespace zlk
