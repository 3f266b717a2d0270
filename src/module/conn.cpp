#include "module/conn.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "module/decision.hpp"
#include "module/request.hpp"
#include "net/conn_server.hpp"
#include "net/peer_process.hpp"
#include "zlk/settings.hpp"

namespace zlk::module {

namespace {

constexpr std::string_view kWrongSignature =
    "wrong signature: the module and the agent read different keys (shared_key_file)";

// A parsed request as a log field: its JSON form, and the record for hooks that want it.
class RequestField final : public log::Object {
 public:
  explicit RequestField(Request r) : request(std::move(r)) {}
  std::string Text() const override { return request.MarshalJSON(); }
  const Request request;
};

// The peer of one request, described on first use. The description takes seven system
// calls, three of them path lookups in /proc, and a "check" answered with debug lines off
// reads none of it; everything that does read it gets the same description. What needs
// only the name spares the executable's path until something reads it.
class LazyPeer {
 public:
  explicit LazyPeer(const net::Conn& conn) : conn_(conn) {}
  const net::PeerDescription& Get() {
    if (!described_) described_ = net::DescribePeerName(conn_);
    if (!withPath_) {
      net::AddPeerPath(*described_);
      withPath_ = true;
    }
    return *described_;
  }
  const std::string& Name() {
    if (!described_) described_ = net::DescribePeerName(conn_);
    return described_->name;
  }

 private:
  const net::Conn& conn_;
  std::optional<net::PeerDescription> described_;
  bool withPath_ = false;
};

// Each wait for a request has `module_in_timeout` from its start; 0 or less waits for ever.
void restartReadDeadline(const Context& ctx, net::Conn& conn) {
  if (ctx.cfg->ModuleInTimeout > 0) {
    conn.SetReadDeadline(net::DeadlineIn(std::chrono::seconds(ctx.cfg->ModuleInTimeout)));
  }
}

// A wait that ended without a request: the deadline is worth a debug line, an ordinary
// end (the module closed, or the stop did) none.
void logReadError(const Error& err) {
  if (err.IsTimeout()) {
    log::WithError(err).Debug("read deadline: {}", err);
  } else if (net::shouldLogError(err)) {
    log::WithError(err).Error("read: {}", err);
  }
}

// Waits for and reads the next request. False when the connection is done.
bool readRequest(const Context& ctx, net::Conn& conn, std::span<char> buf, size_t& n) {
  restartReadDeadline(ctx, conn);
  auto got = conn.Read(buf);
  if (got) {
    n = *got;
    return true;
  }
  logReadError(got.error());
  return false;
}

// A wrong signature is what a key file replaced since the agent last looked at it gives:
// the file is looked at again before the request is refused, so the first login after a
// new key is checked like any other.
bool signedWithKeyInForce(const Context& ctx, const Request& req) {
  std::shared_ptr<const std::string> key = ctx.SharedKey();
  if (req.CheckSign(settings::kSignSalt, *key)) return true;
  if (ctx.key == nullptr) return false;
  std::shared_ptr<const std::string> now = ctx.key->Recheck();
  return *now != *key && req.CheckSign(settings::kSignSalt, *now);
}

// Where a request is decided, and so whether it may wait for its host name's lookup.
enum class Place {
  kServing,  // a serving worker: a request that must wait on a lookup is handed on
  kMayWait,  // a worker that may wait: the pool for slow requests, or a connection's own task
  kCrowded,  // that pool was full: decided without the client address its name would give
};

// Requests decided without the address of their host name because the pool for slow
// requests was full: counted, and told in at most one warning a minute.
void noteCrowded() {
  metrics::Agent().hostLookupsSkipped.Inc();
  static std::mutex mu;
  static TimePoint lastWarning;
  static uint64_t since = 0;
  std::lock_guard lock(mu);
  ++since;
  const TimePoint now = CurrentClock().Now();
  if (lastWarning != TimePoint() && now - lastWarning < std::chrono::minutes(1)) return;
  log::With("requests", since)
      .Warning(
          "{} module request(s) decided without the address of their host name: every worker for name "
          "lookups was busy",
          since);
  lastWarning = now;
  since = 0;
}

// Decides one request read from `conn` and writes its reply. kClose when the connection
// is done (no reply, or an unreadable, unsigned or unwritable request); kSlow (only on a
// serving worker) when the request must first wait on its host name's lookup.
net::Next serveRequest(const Context& ctx, net::Conn& conn, std::string_view data, Place place) {
  Request req;
  auto parsed = req.UnmarshalJSON(data);
  // Handed on before it is numbered or logged: the worker that decides it does both.
  if (place == Place::kServing && parsed && HostNeedsLookup(req.Host)) return net::Next::kSlow;

  uint32_t id = ctx.nextRequestId();
  LazyPeer peer(conn);
  if (log::Enabled(log::Level::Debug)) {
    log::With("process_name", peer.Get().name).Debug("--[svc:{}]->> {}", id, WithoutPasswordId(data));
  }
  if (!parsed) {
    log::WithError(parsed.error())
        .With("data", WithoutPasswordId(data))
        .With("len", static_cast<int64_t>(data.size()))
        .Error("parse request: {}", parsed.error());
    return net::Next::kClose;
  }
  if (!signedWithKeyInForce(ctx, req)) {
    // Almost always a module that reads another key file, or the same file at another
    // moment: counted, so the operator's status names the cause.
    metrics::AgentMetrics& m = metrics::Agent();
    m.moduleBadSignatures.Inc();
    m.moduleHealth.Failed(kWrongSignature);
    log::With("data", WithoutPasswordId(data))
        .With("request", std::shared_ptr<const log::Object>(std::make_shared<RequestField>(req)))
        .With("process_name", peer.Get().name)
        .With("process_path", peer.Get().path)
        .Error("Incorrect signature");
    return net::Next::kClose;
  }
  HostNames names = HostNames::kResolve;
  if (place == Place::kCrowded && HostNeedsLookup(req.Host)) {
    names = HostNames::kSkip;
    noteCrowded();
  }

  // A "failed" is never answered, so nothing after its statistics source reads the peer's
  // path; any other request may still name the path in a line about its reply, read now as
  // it always was.
  const bool nameOnly = req.Type == "failed";
  auto reply = ProcessModuleRequest(
      ctx, req, [&peer, nameOnly] { return nameOnly ? peer.Name() : peer.Get().name; }, names);
  if (!reply) return net::Next::kClose;
  if (log::Enabled(log::Level::Debug)) {
    log::With("process_name", peer.Get().name).Debug("<-[svc:{}]--- {}", id, *reply);
  }
  // A client that sends requests and never reads its replies fills the socket's buffer:
  // the write gives up like a read would rather than hold a worker.
  if (ctx.cfg->ModuleInTimeout > 0) {
    conn.SetWriteDeadline(net::DeadlineIn(std::chrono::seconds(ctx.cfg->ModuleInTimeout)));
  }
  if (auto st = conn.Write(*reply); !st) {
    auto overdue = std::chrono::duration_cast<std::chrono::milliseconds>(req.GetOverdueBy());
    auto fields = log::WithError(st.error())
                      .With("overdue_by", static_cast<int64_t>(overdue.count()))
                      .With("process_name", peer.Get().name)
                      .With("process_path", peer.Get().path)
                      .With("process_exist", peer.Get().Exists());
    // A module that gave up waiting has simply gone: not worth an error line.
    auto level = st.error().Errno() == EPIPE ? log::Level::Debug : log::Level::Error;
    fields.Log(level, "connection serve: {}", st.error());
    return net::Next::kClose;
  }
  return net::Next::kWait;
}

}  // namespace

void ProcessModuleConn(const Context& ctx, net::Conn& conn) {
  // One buffer for the life of the connection, reused by every request on it.
  std::array<char, kRequestBufferSize> buf;
  size_t n = 0;
  while (readRequest(ctx, conn, buf, n)) {
    if (serveRequest(ctx, conn, std::string_view(buf.data(), n), Place::kMayWait) != net::Next::kWait) return;
  }
}

net::Service ModuleService(const Context& ctx) {
  net::Service svc;
  svc.maxBytes = kRequestBufferSize;
  svc.waiting = [&ctx](net::Conn& conn) { restartReadDeadline(ctx, conn); };
  // One read is one request: whatever a read brings is the whole of it.
  svc.frame = [](std::string_view got, size_t, bool) -> Result<size_t> { return got.size(); };
  svc.handle = [&ctx](const std::shared_ptr<net::Conn>& conn, const Result<std::string_view>& request) {
    if (!request) {
      logReadError(request.error());
      return net::Next::kClose;
    }
    return serveRequest(ctx, *conn, *request, Place::kServing);
  };
  // A request whose host is a name waits on the name server: never on a serving worker,
  // which the other logins share.
  svc.slow = [&ctx](const std::shared_ptr<net::Conn>& conn, std::string_view request, bool crowded) {
    return serveRequest(ctx, *conn, request, crowded ? Place::kCrowded : Place::kMayWait);
  };
  return svc;
}

}  // namespace zlk::module
