#include "module/conn.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "log/log.hpp"
#include "module/decision.hpp"
#include "module/request.hpp"
#include "net/conn_server.hpp"
#include "net/peer_process.hpp"
#include "zlk/settings.hpp"

namespace zlk::module {

namespace {

// A parsed request as a log field: its JSON form, and the record for hooks that want it.
class RequestField final : public log::Object {
 public:
  explicit RequestField(Request r) : request(std::move(r)) {}
  std::string Text() const override { return request.MarshalJSON(); }
  const Request request;
};

// The peer of one request, described on first use. The description takes seven system
// calls, three of them path lookups in /proc, and a "check" answered with debug lines off
// reads none of it; everything that does read it gets the same description.
class LazyPeer {
 public:
  explicit LazyPeer(const net::Conn& conn) : conn_(conn) {}
  const net::PeerDescription& Get() {
    if (!described_) described_ = net::DescribePeer(conn_);
    return *described_;
  }

 private:
  const net::Conn& conn_;
  std::optional<net::PeerDescription> described_;
};

// Waits for and reads the next request. False when the connection is done.
bool readRequest(const Context& ctx, net::Conn& conn, std::span<char> buf, size_t& n) {
  if (ctx.cfg->ModuleInTimeout > 0) {
    conn.SetReadDeadline(net::DeadlineIn(std::chrono::seconds(ctx.cfg->ModuleInTimeout)));
  }
  auto got = conn.Read(buf);
  if (got) {
    n = *got;
    return true;
  }
  if (got.error().IsTimeout()) {
    log::WithError(got.error()).Debug("read deadline: {}", got.error());
  } else if (net::shouldLogError(got.error())) {
    log::WithError(got.error()).Error("read: {}", got.error());
  }
  return false;
}

}  // namespace

void ProcessModuleConn(const Context& ctx, net::Conn& conn) {
  // One buffer for the life of the connection, reused by every request on it.
  std::array<char, kRequestBufferSize> buf;
  size_t n = 0;
  while (readRequest(ctx, conn, buf, n)) {
    uint32_t id = ctx.nextRequestId();
    LazyPeer peer(conn);
    std::string_view data(buf.data(), n);
    if (log::Enabled(log::Level::Debug)) {
      log::With("process_name", peer.Get().name).Debug("--[svc:{}]->> {}", id, data);
    }

    Request req;
    if (auto st = req.UnmarshalJSON(data); !st) {
      log::WithError(st.error())
          .With("data", data)
          .With("len", static_cast<int64_t>(n))
          .Error("parse request: {}", st.error());
      return;
    }
    if (!req.CheckSign(settings::kSignSalt, ctx.cfg->SharedKey)) {
      log::With("data", data)
          .With("request", std::shared_ptr<const log::Object>(std::make_shared<RequestField>(req)))
          .With("process_name", peer.Get().name)
          .With("process_path", peer.Get().path)
          .Error("Incorrect signature");
      return;
    }

    auto reply = ProcessModuleRequest(ctx, req, [&peer] { return peer.Get().name; });
    if (!reply) return;
    if (log::Enabled(log::Level::Debug)) {
      log::With("process_name", peer.Get().name).Debug("<-[svc:{}]--- {}", id, *reply);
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
      return;
    }
  }
}

}  // namespace zlk::module
