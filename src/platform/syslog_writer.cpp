#include "platform/syslog_writer.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/clock.hpp"
#include "platform/syslog_path.hpp"

namespace zlk::platform {

namespace {

// A hung syslog daemon must not hold up an FTP login for long.
constexpr std::chrono::seconds kSendTimeout{1};

// "Jan  2 15:04:05" in local time, as syslog daemons expect from local clients.
std::string stamp(TimePoint now) {
  time_t t = std::chrono::system_clock::to_time_t(now);
  tm local{};
  localtime_r(&t, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof(buf), "%b %e %H:%M:%S", &local);
  return std::string(buf, n);
}

}  // namespace

Result<std::unique_ptr<SyslogWriter>> SyslogWriter::Dial(int priority, std::string tag) {
  std::unique_ptr<SyslogWriter> w(new SyslogWriter(priority, std::move(tag)));
  std::lock_guard lock(w->mu_);
  if (auto st = w->connectLocked(); !st) return std::unexpected(st.error());
  return w;
}

SyslogWriter::~SyslogWriter() = default;

Status SyslogWriter::connectLocked() {
  (void)fd_.Close();  // a socket that failed a write has nothing more to report
  std::string path = platform::SyslogSocketPath();
  // A path no socket address can hold reads as the system's "file name too long".
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Fail(Error::Wrap(fmt::format("dial {}", path), Error::FromErrno(ENAMETOOLONG)));
  }
  auto fd = ConnectUnix(path, SOCK_DGRAM, kSendTimeout);
  if (!fd && fd.error().Errno() == EPROTOTYPE) fd = ConnectUnix(path, SOCK_STREAM, kSendTimeout);
  if (!fd) return Fail(Error::Wrap(fmt::format("dial {}", path), fd.error()));
  fd_ = std::move(*fd);
  return Ok();
}

Status SyslogWriter::writeLocked(std::string_view record) {
  if (!fd_.Valid()) return Fail(Error::FromErrno(ENOTCONN));
  ssize_t n = ::send(fd_.Get(), record.data(), record.size(), MSG_NOSIGNAL);
  if (n < 0) return Fail(Error::FromErrno(errno));
  if (static_cast<size_t>(n) != record.size()) return Fail(Error::FromErrno(EMSGSIZE));
  return Ok();
}

Status SyslogWriter::Err(std::string_view message) {
  int pri = (priority_ & ~LOG_PRIMASK) | LOG_ERR;
  std::string record =
      fmt::format("<{}>{} {}[{}]: {}", pri, stamp(CurrentClock().Now()), tag_, ::getpid(), message);
  if (record.empty() || record.back() != '\n') record.push_back('\n');
  std::lock_guard lock(mu_);
  if (writeLocked(record)) return Ok();
  if (auto st = connectLocked(); !st) return st;
  return writeLocked(record);
}

}  // namespace zlk::platform
