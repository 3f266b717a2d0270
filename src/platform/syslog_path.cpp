#include "platform/syslog_path.hpp"

namespace zlk::platform {

// The socket that syslog daemons (rsyslog, systemd-journald) serve on Linux.
SeamSlot<std::string> syslogSocketPathSeam{"/dev/log"};

std::string SyslogSocketPath() {
  return syslogSocketPathSeam.Get();
}

}  // namespace zlk::platform
