// systemd as seen by the agent: socket activation, the "booted by systemd" marker and the
// service manager's readiness protocol (sd_notify).
// Thread-safety: the process-wide reference may be read from any thread; a scoped override
// is installed and removed by a test while no other thread uses the seam.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/seam.hpp"

namespace zlk::platform {

class Systemd {
 public:
  virtual ~Systemd() = default;
  // The descriptors handed over by socket activation (LISTEN_PID/LISTEN_FDS, from fd 3 on,
  // marked close-on-exec), in order. The protocol's variables are removed from the
  // environment once read, so only the first call of a process can find any. An entry
  // is -1 where the descriptor was not a listening stream socket (that one is closed).
  // The caller owns the descriptors returned.
  virtual Result<std::vector<int>> ActivationListeners() = 0;
  // The directory whose presence says that systemd booted the machine.
  virtual std::string RuntimeDir() = 0;
  // Tells the service manager the service's state ("READY=1", "RELOADING=1",
  // "STOPPING=1", "STATUS=..."); nothing happens when no manager listens (NOTIFY_SOCKET
  // unset).
  virtual void Notify(const std::string& state) = 0;
};

// Forwards every call to another Systemd, so a test double overrides only what it needs.
class SystemdWrapper : public Systemd {
 public:
  explicit SystemdWrapper(Systemd& target) : target_(target) {}
  Result<std::vector<int>> ActivationListeners() override { return target_.ActivationListeners(); }
  std::string RuntimeDir() override { return target_.RuntimeDir(); }
  void Notify(const std::string& state) override { target_.Notify(state); }

 private:
  Systemd& target_;
};

// The real implementation (libsystemd; "/run/systemd/system").
Systemd& LinuxSystemd();
// The process-wide seam: LinuxSystemd() unless a test installed another.
Systemd& CurrentSystemd();

extern SeamSlot<Systemd*> systemdSeam;
using ScopedSystemd = ScopedOverride<systemdSeam>;

}  // namespace zlk::platform
