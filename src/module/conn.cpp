#include "module/conn.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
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

// Decides one request read from `conn` and writes its reply. False when the connection
// is done (no reply, or an unreadable, unsigned or unwritable request).
bool serveRequest(const Context& ctx, net::Conn& conn, std::string_view data) {
  uint32_t id = ctx.nextRequestId();
  LazyPeer peer(conn);
  if (log::Enabled(log::Level::Debug)) {
    log::With("process_name", peer.Get().name).Debug("--[svc:{}]->> {}", id, data);
  }

  Request req;
  if (auto st = req.UnmarshalJSON(data); !st) {
    log::WithError(st.error())
        .With("data", data)
        .With("len", static_cast<int64_t>(data.size()))
        .Error("parse request: {}", st.error());
    return false;
  }
  if (!signedWithKeyInForce(ctx, req)) {
    // Almost always a module that reads another key file, or the same file at another
    // moment: counted, so the operator's status names the cause.
    metrics::AgentMetrics& m = metrics::Agent();
    m.moduleBadSignatures.Inc();
    m.moduleHealth.Failed(kWrongSignature);
    log::With("data", data)
        .With("request", std::shared_ptr<const log::Object>(std::make_shared<RequestField>(req)))
        .With("process_name", peer.Get().name)
        .With("process_path", peer.Get().path)
        .Error("Incorrect signature");
    return false;
  }

  // A "failed" is never answered, so nothing after its statistics source reads the peer's
  // path; any other request may still name the path in a line about its reply, read now as
  // it always was.
  const bool nameOnly = req.Type == "failed";
  auto reply =
      ProcessModuleRequest(ctx, req, [&peer, nameOnly] { return nameOnly ? peer.Name() : peer.Get().name; });
  if (!reply) return false;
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
    return false;
  }
  return true;
}

}  // namespace

void ProcessModuleConn(const Context& ctx, net::Conn& conn) {
  // One buffer for the life of the connection, reused by every request on it.
  std::array<char, kRequestBufferSize> buf;
  size_t n = 0;
  while (readRequest(ctx, conn, buf, n)) {
    if (!serveRequest(ctx, conn, std::string_view(buf.data(), n))) return;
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
    return serveRequest(ctx, *conn, *request) ? net::Next::kWait : net::Next::kClose;
  };
  return svc;
}

}  // namespace zlk::module
