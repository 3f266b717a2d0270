// A listening stream socket: one we created at a path, one handed over by systemd, or a
// socket kept across cycles (SocketKeeper) that this listener serves for one cycle.
// Thread-safety: Accept runs on one task at a time; Close and the accessors are safe
// from any thread. Close wakes a blocked Accept through an eventfd in its poll set, never
// with shutdown(): a handed-over socket is shared with the service manager, and a shut
// down socket refuses connections in every copy. The descriptor is closed once, when the
// last owner of its SocketFd lets go.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "net/conn.hpp"

namespace zlk::net {

// Owns one descriptor and closes it when destroyed.
class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  ~SocketFd();
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int Fd() const { return fd_; }

 private:
  const int fd_;
};

// The name a listening socket is bound to: a path, "@name" for the abstract space, or
// the empty text when it has none (or is no unix socket).
std::string BoundName(int fd);

class Listener {
 public:
  // Binds a new unix stream socket at `path` and listens. The socket file is removed
  // again when the listener is closed. An empty path gives a socket with an abstract
  // name that the kernel picks. Fails with "listen unix <path>: <cause>".
  static Result<std::shared_ptr<Listener>> ListenUnix(const std::string& path);
  // Takes ownership of `fd`, an already listening socket (socket activation). Its file
  // belongs to whoever created it and stays when the listener is closed.
  static std::shared_ptr<Listener> FromFd(int fd);
  // Serves `socket`, which someone else keeps: closing the listener neither closes the
  // descriptor nor removes a file, so a later listener can serve the same socket.
  static std::shared_ptr<Listener> Share(std::shared_ptr<SocketFd> socket, std::string addr);

  Listener(std::shared_ptr<SocketFd> socket, std::string addr, bool removeOnClose);
  virtual ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection. Once the listener is closed: an error that contains
  // kClosedText. Other errors (out of descriptors, say) pass and leave the listener usable.
  // Virtual so that a test can make accepting fail.
  virtual Result<std::shared_ptr<Conn>> Accept();
  // Stops accepting and removes a socket file that we created. Connections still queued
  // stay in the socket's queue for whoever serves it next. A second Close fails with the
  // closed error.
  Status Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // Sleeps `d` on the process clock; returns false at once when the listener is closed.
  bool SleepUnlessClosed(Duration d);

  // The bound path (for an activated socket, what the kernel reports).
  const std::string& Addr() const { return addr_; }
  int Fd() const { return fd_; }

 private:
  Error opError(std::string_view op, const Error& cause) const;

  const std::shared_ptr<SocketFd> socket_;
  const int fd_;
  const std::string addr_;
  const bool removeOnClose_;
  // Woken by Close; -1 when no eventfd could be had, and Accept then polls in short
  // rounds instead.
  const int wakeFd_;
  std::atomic<bool> closed_{false};
  StopSignal closing_;
};

}  // namespace zlk::net
