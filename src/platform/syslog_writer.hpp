// A small client of the local syslog socket: records in the traditional local form
// "<priority>Mmm dd hh:mm:ss tag[pid]: message". The socket path comes from the platform
// seam, so tests can listen in.
// Thread-safety: all operations are safe from any thread (one lock serialises writes).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace zlk::platform {

class SyslogWriter {
 public:
  // Connects to the local syslog socket (datagram, or stream where only that is served).
  // `priority` gives the facility (LOG_AUTHPRIV from <syslog.h>); `tag` names the records.
  static Result<std::unique_ptr<SyslogWriter>> Dial(int priority, std::string tag);
  ~SyslogWriter();
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  // Writes one record with severity err. After a failed write it reconnects once and
  // tries again, so a restarted syslog daemon loses nothing.
  Status Err(std::string_view message);

 private:
  SyslogWriter(int priority, std::string tag) : priority_(priority), tag_(std::move(tag)) {}
  Status connectLocked();
  Status writeLocked(std::string_view record);

  const int priority_;
  const std::string tag_;
  std::mutex mu_;
  OwnedFd fd_;  // guarded by mu_
};

}  // namespace zlk::platform
