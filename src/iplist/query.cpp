#include "iplist/query.hpp"

#include <sys/un.h>

#include <span>

#include "base/ip.hpp"
#include "iplist/response_text.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "net/conn.hpp"
#include "proto/zido.pb.h"

namespace zlk::iplist {
namespace {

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

// The cause inside a connection's "op unix local->remote: cause" error: this client's
// errors name only the operation ("read: i/o timeout").
const Error& opCause(const Error& err) {
  return err.Cause() != nullptr ? *err.Cause() : err;
}

// Reads exactly buf.size() bytes. A peer that closes first gives "EOF" when nothing of the
// frame had arrived yet, "unexpected EOF" when part of it had.
Status readFull(net::Conn& conn, std::span<char> buf, bool frameStarted) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = conn.Read(buf.subspan(got));
    if (n) {
      got += *n;
      continue;
    }
    if (!net::IsEndOfStream(n.error())) return Fail(Error::Wrap("read", opCause(n.error())));
    return Fail((got > 0 || frameStarted) ? "read: unexpected EOF" : "read: EOF");
  }
  return Ok();
}

Result<wafdmessage::SearchIPResponse> roundTrip(net::Conn& conn, const std::string& frame) {
  if (auto st = conn.Write(frame); !st) return Fail(Error::Wrap("write", opCause(st.error())));
  char head[2];
  if (auto st = readFull(conn, head, false); !st) return Fail(st.error());
  size_t len = (size_t{static_cast<unsigned char>(head[0])} << 8) | static_cast<unsigned char>(head[1]);
  std::string body(len, '\0');
  if (auto st = readFull(conn, body, true); !st) return Fail(st.error());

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

  // A path no socket address can hold, in this client's own words.
  if (options.socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
    return Fail(Error::Wrap("dial unix " + options.socketPath, Error("socket path too long")));
  }
  auto conn = net::DialUnix(options.socketPath, options.connectTimeout);
  if (!conn) return Fail(conn.error());
  (*conn)->SetDeadline(net::DeadlineIn(options.exchangeTimeout));
  log::Trace("---[zido]->> {}", ip);
  auto resp = roundTrip(**conn, *frame);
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
