// The process at the other end of a unix socket: its credentials from the kernel and
// its name, executable and existence from /proc.
// Thread-safety: the implementations are safe from any thread; a scoped override is
// installed and removed by a test while no other thread uses the seam.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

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

// Forwards every call to another ProcessInfo, so a test double overrides only what it needs.
class ProcessInfoWrapper : public ProcessInfo {
 public:
  explicit ProcessInfoWrapper(ProcessInfo& target) : target_(target) {}
  Result<PeerCred> PeerCredentials(int fd) override { return target_.PeerCredentials(fd); }
  Status Find(int32_t pid) override { return target_.Find(pid); }
  Result<std::string> Name(int32_t pid) override { return target_.Name(pid); }
  Result<std::string> ExePath(int32_t pid) override { return target_.ExePath(pid); }
  bool Exists(int32_t pid) override { return target_.Exists(pid); }

 private:
  ProcessInfo& target_;
};

// The real implementation (/proc and kill(pid, 0)).
ProcessInfo& LinuxProcessInfo();
// The process-wide seam: LinuxProcessInfo() unless a test installed another.
ProcessInfo& CurrentProcessInfo();

class ScopedProcessInfo {
 public:
  explicit ScopedProcessInfo(ProcessInfo& info);
  ~ScopedProcessInfo();
  ScopedProcessInfo(const ScopedProcessInfo&) = delete;
  ScopedProcessInfo& operator=(const ScopedProcessInfo&) = delete;

 private:
  ProcessInfo* previous_;
};

}  // namespace zlk::platform
