// The process at the other end of a unix socket: its credentials from the kernel and
// its name, executable and existence from /proc.
// Thread-safety: the implementations are safe from any thread; a scoped override is
// installed and removed by a test while no other thread uses the seam.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/seam.hpp"

namespace zlk::platform {

struct PeerCred {
  int32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  // getsockopt(SOL_SOCKET, SO_PEERCRED) of a connected unix socket.
  virtual Result<PeerCred> PeerCredentials(int fd) = 0;
  // Success when a process with that id exists, else "process does not exist".
  virtual Status Find(int32_t pid) = 0;
  // The process's name (its command name, completed from its command line when the
  // kernel cut it at 15 characters).
  virtual Result<std::string> Name(int32_t pid) = 0;
  // The path of the process's executable.
  virtual Result<std::string> ExePath(int32_t pid) = 0;
  // True while the process exists.
  virtual bool Exists(int32_t pid) = 0;
};

// The real implementation (/proc and kill(pid, 0)).
ProcessInfo& LinuxProcessInfo();
// The process-wide seam: LinuxProcessInfo() unless a test installed another.
ProcessInfo& CurrentProcessInfo();

extern SeamSlot<ProcessInfo*> processInfoSeam;
using ScopedProcessInfo = ScopedOverride<processInfoSeam>;

}  // namespace zlk::platform
