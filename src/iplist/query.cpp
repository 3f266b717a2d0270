#include "iplist/query.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/ip.hpp"
#include "iplist/response_text.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "proto/zido.pb.h"

namespace zlk::iplist {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Accepts IPv4 dotted decimal and IPv6 text, the latter with an optional "%zone".
Status parseIP(std::string_view ip) {
  if (ParseZonedIP(ip)) return Ok();
  return Fail("invalid IP address \"" + std::string(ip) + "\"");
}

Result<std::string> encodeFrame(std::string_view ip) {
  wafdmessage::SearchIPRequest req;
  req.add_ips(std::string(ip));
  req.set_allowtousecache(kUseCache);
  req.set_requesttimeout(kTimeoutMs);
  std::string body;
  if (!req.SerializeToString(&body)) return Fail("encode request: serialization failed");
  if (body.size() > 0xffff) return Fail("encode request: message too long");
  std::string frame;
  frame.push_back(static_cast<char>(body.size() >> 8));
  frame.push_back(static_cast<char>(body.size() & 0xff));
  frame += body;
  return frame;
}

// Owns one descriptor and closes it once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<Fd> dial(const std::string& path, std::chrono::milliseconds timeout) {
  auto fail = [&](const Error& e) { return Fail(Error::Wrap("dial unix " + path, e)); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail(Error("socket path too long"));
  std::memcpy(addr.sun_path, path.data(), path.size());

  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(Error::FromErrno(errno));
  // A blocking unix-socket connect waits for room in the listener's backlog at most for
  // the send time-out, which makes it the connect limit.
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return fail(Error::FromErrno(errno));
  }
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    if (err == EAGAIN || err == EINPROGRESS) return fail(Error::Timeout());
    return fail(Error::FromErrno(err));
  }
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(Error::FromErrno(errno));
  return fd;
}

// Waits until fd is ready for `events` or the deadline passes.
Status waitReady(int fd, short events, SteadyTime deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Error::Timeout());
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return Ok();
    if (n < 0 && errno != EINTR) return Fail(Error::FromErrno(errno));
  }
}

Status writeAll(int fd, std::string_view data, SteadyTime deadline) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Fail(Error::Wrap("write", Error::FromErrno(errno)));
    if (auto st = waitReady(fd, POLLOUT, deadline); !st) return Fail(Error::Wrap("write", st.error()));
  }
  return Ok();
}

// Reads exactly n bytes. A peer that closes first gives "EOF" when nothing of the frame
// had arrived yet, "unexpected EOF" when part of it had.
Status readFull(int fd, char* buf, size_t n, bool frameStarted, SteadyTime deadline) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return Fail((got > 0 || frameStarted) ? "read: unexpected EOF" : "read: EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(Error::Wrap("read", Error::FromErrno(errno)));
    if (auto st = waitReady(fd, POLLIN, deadline); !st) return Fail(Error::Wrap("read", st.error()));
  }
  return Ok();
}

Result<wafdmessage::SearchIPResponse> exchange(int fd, const std::string& frame, SteadyTime deadline) {
  if (auto st = writeAll(fd, frame, deadline); !st) return Fail(st.error());
  unsigned char head[2];
  if (auto st = readFull(fd, reinterpret_cast<char*>(head), 2, false, deadline); !st) return Fail(st.error());
  size_t len = (size_t{head[0]} << 8) | head[1];
  std::string body(len, '\0');
  if (auto st = readFull(fd, body.data(), len, true, deadline); !st) return Fail(st.error());

  // Parse without the library's own required-field check, which would write to stderr;
  // a missing required field (an unknown category counts as missing) fails here instead.
  wafdmessage::SearchIPResponse resp;
  if (!resp.ParsePartialFromString(body)) return Fail("decode response: malformed message");
  if (!resp.IsInitialized()) {
    return Fail("decode response: missing required fields: " + MissingFields(resp));
  }
  return resp;
}

}  // namespace

namespace {

Result<bool> ask(std::string_view ip, const QueryOptions& options) {
  if (auto st = parseIP(ip); !st) return Fail(st.error());
  auto frame = encodeFrame(ip);
  if (!frame) return Fail(frame.error());

  auto fd = dial(options.socketPath, options.connectTimeout);
  if (!fd) return Fail(fd.error());
  auto deadline = std::chrono::steady_clock::now() + options.exchangeTimeout;
  log::Trace("---[zido]->> {}", ip);
  auto resp = exchange(fd->get(), *frame, deadline);
  if (!resp) return Fail(resp.error());
  if (log::Enabled(log::Level::Trace)) log::Trace("<--[zido]---{}", ResponseText(*resp));

  if (resp->has_error() && !resp->error().empty()) return Fail(Error(resp->error()));
  for (const auto& found : resp->ips()) {
    if (found.category() == wafdmessage::CATEGORY_WHITE) return true;
  }
  return false;
}

}  // namespace

Result<bool> Query(std::string_view ip, const QueryOptions& options) {
  if (ip.empty()) return false;
  metrics::AgentMetrics& m = metrics::Agent();
  auto white = ask(ip, options);
  if (!white) {
    m.iplistError.Inc();
    m.iplistHealth.Failed(white.error().Message());
  } else {
    (*white ? m.iplistWhite : m.iplistNotWhite).Inc();
  }
  return white;
}

}  // namespace zlk::iplist
