#include "platform/systemd.hpp"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>

namespace zlk::platform {

SeamSlot<Systemd*> systemdSeam;

namespace {

class LinuxSystemdImpl final : public Systemd {
 public:
  Result<std::vector<int>> ActivationListeners() override {
    // unset_environment=1: a later cycle of this process (after SIGHUP) must create its
    // own sockets, and child processes must not believe the descriptors are theirs.
    int n = sd_listen_fds(1);
    if (n < 0) return Fail(Error::FromErrno(-n));
    std::vector<int> fds;
    fds.reserve(static_cast<size_t>(n));
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + n; ++fd) {
      int r = sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1);
      if (r > 0) {
        fds.push_back(fd);
      } else {
        // Nothing here can serve it; keeping it open would only leak it.
        ::close(fd);
        fds.push_back(-1);
      }
    }
    return fds;
  }

  std::string RuntimeDir() override { return "/run/systemd/system"; }

  // The variable stays: every later state change of this process goes to the same manager.
  void Notify(const std::string& state) override { (void)sd_notify(0, state.c_str()); }
};

}  // namespace

Systemd& LinuxSystemd() {
  static LinuxSystemdImpl impl;
  return impl;
}

Systemd& CurrentSystemd() {
  Systemd* s = systemdSeam.Get();
  return s ? *s : LinuxSystemd();
}

}  // namespace zlk::platform
