// A listening stream socket: one we created at a path, or one handed over by systemd.
// Thread-safety: Accept runs on one task at a time; Close and the accessors are safe
// from any thread. Close wakes a blocked Accept with shutdown(); the descriptor itself is
// closed once, by the destructor, when the last owner lets go.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "net/conn.hpp"

namespace zlk::net {

class Listener {
 public:
  // Binds a new unix stream socket at `path` and listens. The socket file is removed
  // again when the listener is closed. An empty path gives a socket with an abstract
  // name that the kernel picks. Fails with "listen unix <path>: <cause>".
  static Result<std::shared_ptr<Listener>> ListenUnix(const std::string& path);
  // Takes ownership of `fd`, an already listening socket (socket activation). Its file
  // belongs to whoever created it and stays when the listener is closed.
  static std::shared_ptr<Listener> FromFd(int fd);

  Listener(int fd, std::string addr, bool removeOnClose);
  virtual ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection. Once the listener is closed: an error that contains
  // kClosedText. Other errors (out of descriptors, say) pass and leave the listener usable.
  // Virtual so that a test can make accepting fail.
  virtual Result<std::shared_ptr<Conn>> Accept();
  // Stops accepting and removes a socket file that we created. A second Close fails with
  // the closed error.
  Status Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // Sleeps `d` on the process clock; returns false at once when the listener is closed.
  bool SleepUnlessClosed(Duration d);

  // The bound path (for an activated socket, what the kernel reports).
  const std::string& Addr() const { return addr_; }
  int Fd() const { return fd_; }

 private:
  Error opError(std::string_view op, const Error& cause) const;

  const int fd_;
  const std::string addr_;
  const bool removeOnClose_;
  std::atomic<bool> closed_{false};
  StopSignal closing_;
};

}  // namespace zlk::net
