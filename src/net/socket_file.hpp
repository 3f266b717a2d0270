// A listening socket file that has its owner and mode from the moment it appears at its
// path: it is bound in a private directory beside the path (mode 0700, so nobody else
// can reach it whatever the umask), given its group and mode there, and renamed over the
// path in one step. A file already at the path (an old socket, say) is replaced by the
// rename, so the path never lacks a socket in between.
// Thread-safety: the functions keep no state; the file seams they use are process-wide.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.hpp"
#include "net/listener.hpp"

namespace zlk::net {

// What a socket at a path is to look like.
struct ListenPath {
  // Not explicit: a path alone (private to the agent's user) is the common case.
  ListenPath(std::string p, mode_t m = 0600, std::string g = "")
      : path(std::move(p)), mode(m), group(std::move(g)) {}
  ListenPath(const char* p) : ListenPath(std::string(p)) {}
  std::string path;
  mode_t mode;
  // A group to give the socket file to; empty, or a group that does not exist or cannot
  // be given, keeps the agent's own group.
  std::string group;
};

// A socket we bound at a path, and the file that names it.
struct SocketFile {
  std::shared_ptr<SocketFd> socket;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Binds and listens at `want.path` as described above. An empty path gives a socket
// with an abstract name that the kernel picks. Fails with "listen unix <path>: <cause>";
// nothing is left behind then.
Result<SocketFile> BindSocketFile(const ListenPath& want);

// True when the file at the path is still the socket that `file` bound (nobody removed
// or replaced it). Always true for an abstract name.
bool StillThere(const SocketFile& file);

// Removes the socket's file when it is still ours; a newer socket at the path stays.
void RemoveIfOurs(const SocketFile& file);

}  // namespace zlk::net
