// The agent's listening sockets for the life of the process, across reloads.
//
// Sockets handed over by systemd are taken at the first request and served again in every
// later cycle: the activation variables are gone after the first read, and the service
// manager still listens on its own copies, so replacing them with sockets of our own
// would leave two sockets fighting over one path. Sockets of our own are kept while their
// path stays the same and the file there is still theirs; a reload then never leaves the
// path without a listening socket, and connections that arrive between two cycles wait in
// the socket's queue for the next one. A socket that is no longer wanted is closed after
// its replacement is in place, and its file removed while it is still its own.
//
// Each request hands out fresh listeners over the kept descriptors; closing them ends a
// cycle's accept tasks and nothing more. Nothing here ever calls shutdown().
// Thread-safety: call from one task at a time (the agent's start and stop, the process
// end); the listeners handed out are safe as Listener says.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "net/listeners.hpp"
#include "net/socket_file.hpp"

namespace zlk::net {

class SocketKeeper {
 public:
  SocketKeeper() = default;
  ~SocketKeeper() { Release(); }
  SocketKeeper(const SocketKeeper&) = delete;
  SocketKeeper& operator=(const SocketKeeper&) = delete;

  // The listeners for `paths`, in that order, as GetListeners pairs or creates them, but
  // over the sockets kept from the previous request where there are any. Fails with
  // "failed to listen on unix domain socket '<path>': <cause>"; the sockets kept before
  // stay kept then. Systemd may pass up to `extra` sockets more than `paths` (the first
  // request decides): they are kept for ActivatedExtra.
  Result<ListenerMap> Listeners(const std::vector<ListenPath>& paths, size_t extra = 0);

  // The i-th activated socket beyond the paths (the admin socket of the socket unit), or
  // null when systemd passed none there (or it was not a listening socket).
  std::shared_ptr<SocketFd> ActivatedExtra(size_t i) const;

  // Lets every socket go: our own are closed and their files removed (while still ours),
  // our copies of activated ones closed. Listeners handed out earlier keep a closed
  // socket's descriptor open until they are gone.
  void Release();

 private:
  bool asked_ = false;
  std::vector<std::shared_ptr<SocketFd>> activated_;  // empty entries: not listening
  size_t paired_ = 0;                                 // how many of activated_ pair with paths
  std::map<std::string, SocketFile> own_;
};

}  // namespace zlk::net
