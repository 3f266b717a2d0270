#include "ftp/relay.hpp"

#include <fmt/format.h>

#include <chrono>

#include "ftp/fingerprint.hpp"
#include "ftp/message.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "net/conn_server.hpp"
#include "net/peer_process.hpp"

namespace zlk::ftp {

namespace {

std::string sourceName(std::string_view processName) {
  return fmt::format("cpanel_ftp_auth[{}]", processName);
}

// Records cPanel's verdict on a login that it decided.
void recordVerdict(const module::Context& ctx, const CPanelAuthMsg& msg, std::string_view ip,
                   std::string_view processName, std::string_view reply) {
  CPanelAuthMsg verdict;
  verdict.Unmarshal(reply);
  metrics::AgentMetrics& m = metrics::Agent();
  (verdict.AuthOk == "1"                             ? m.ftpAccepted
   : verdict.AuthOk == "0" || verdict.AuthOk == "-1" ? m.ftpRejected
                                                     : m.ftpOtherAnswer)
      .Inc();
  if (verdict.AuthOk == "0" || verdict.AuthOk == "-1") {
    std::string fingerprint = hmacFingerprint(ctx.cfg->SharedKey, msg.Account, msg.Password);
    if (auto st = ctx.db->WriteAttempts(ip, msg.Account, fingerprint); !st) {
      log::WithError(st.error()).Error("write filed attempt: {}", st.error());
    }
    ctx.stats->WriteStat(false, sourceName(processName), ip, msg.Account, fingerprint);
  } else if (verdict.AuthOk == "1") {
    if (auto st = ctx.db->RemoveSuccess(ip, msg.Account); !st) {
      log::WithError(st.error()).Error("write filed attempt: {}", st.error());
    }
    ctx.stats->WriteStat(true, sourceName(processName), ip, msg.Account, "e");
  } else {
    log::With("response_auth", verdict.AuthOk)
        .With("response", reply)
        .Error("CPanel auth ftpd: bad auth response \"{}\"", verdict.AuthOk);
  }
}

void writeRefusal(const Relay& relay, const std::string& message) {
  if (relay.syslog == nullptr) {
    log::With("type", "syslog").Info("{}", message);
    return;
  }
  if (auto st = relay.syslog->Err(message); !st) {
    // Keep the refusal on record in our own log when syslog lost it.
    log::WithError(st.error()).Error("syslog write: {}", st.error());
    log::With("type", "syslog").Info("{}", message);
  }
}

}  // namespace

Result<std::string> CPanelFtpAuthRecv(net::Conn& conn) {
  return RecvMessage([&conn](std::span<char> buf) { return conn.Read(buf); }, net::EndOfStream());
}

std::optional<std::string> ProcessCPanelFtpAuthRequest(const Relay& relay, std::string_view data,
                                                       std::string_view processName) {
  const module::Context& ctx = *relay.agent;
  CPanelAuthMsg msg;
  msg.Unmarshal(data);
  if (msg.Account.empty() || msg.Password.empty()) {
    log::With("account_present", !msg.Account.empty())
        .With("password_present", !msg.Password.empty())
        .Warning("parse request: No user credentials");
    return std::nullopt;
  }
  // Checked logins only: the time from the request to the reply (or to giving up).
  struct Timed {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    ~Timed() { metrics::Agent().ftpLatency.Observe(std::chrono::steady_clock::now() - started); }
  } timed;
  // One check time limit covers resolving the peer's name and the checks.
  const int64_t checkLimit = ctx.cfg->CPanelFtpAuthCheckTimeout;
  const Duration lookupLimit =
      checkLimit > 0 ? Duration(std::chrono::seconds(checkLimit)) : Duration(module::kDefaultLookupLimit);
  const TimePoint deadline = CurrentClock().Now() + lookupLimit;
  std::string ip = ctx.toIP(msg.Peer, deadline);

  if (std::string refusal = ftpCheckWithin(ctx, relay.runTask, msg.Account, ip, deadline); !refusal.empty()) {
    metrics::Agent().ftpRefused.Inc();
    writeRefusal(relay, refusal);
    return std::string(ResponseCPanelAuthFtpdReject);
  }

  auto limit = std::chrono::seconds(ctx.cfg->CPanelFtpAuthOutTimeout);
  auto upstream = net::DialUnix(ctx.cfg->CPanelFtpAuthOutSocket, limit);
  if (!upstream) {
    log::WithError(upstream.error()).Error("CPanel auth ftpd connect: {}", upstream.error());
    metrics::Agent().ftpRelayFailed.Inc();
    return std::nullopt;
  }
  // The connection closes when `upstream` goes out of scope, on every path below.
  net::Conn& out = **upstream;
  out.SetDeadline(net::DeadlineIn(limit));
  if (auto st = out.Write(data); !st) {
    log::WithError(st.error()).Error("CPanel auth ftpd write: {}", st.error());
    metrics::Agent().ftpRelayFailed.Inc();
    return std::nullopt;
  }
  auto reply = CPanelFtpAuthRecv(out);
  if (!reply) {
    log::WithError(reply.error()).Error("CPanel auth ftpd read: {}", reply.error());
    metrics::Agent().ftpRelayFailed.Inc();
    return std::nullopt;
  }
  recordVerdict(ctx, msg, ip, processName, *reply);
  return std::move(*reply);
}

void ProcessCPanelFtpAuthConn(const Relay& relay, net::Conn& conn) {
  const module::Context& ctx = *relay.agent;
  if (ctx.cfg->CPanelFtpAuthInTimeout > 0) {
    conn.SetReadDeadline(net::DeadlineIn(std::chrono::seconds(ctx.cfg->CPanelFtpAuthInTimeout)));
  }
  std::string processName;
  if (auto proc = net::ConnProcess(conn); !proc) {
    processName = fmt::format("<procNameErr: {}>", proc.error());
  } else if (auto name = proc->Name(); !name) {
    processName = fmt::format("<procNameErr: {}>", name.error());
  } else {
    processName = std::move(*name);
  }

  auto data = CPanelFtpAuthRecv(conn);
  if (!data) {
    if (data.error().IsTimeout()) {
      log::WithError(data.error()).Debug("read deadline: {}", data.error());
    } else if (net::shouldLogError(data.error())) {
      log::WithError(data.error()).Error("read: {}", data.error());
    }
    return;
  }
  uint32_t id = ctx.nextRequestId();
  if (log::Enabled(log::Level::Debug)) {
    CPanelAuthMsg msg;
    msg.Unmarshal(*data);
    log::With("request_id", id)
        .With("account", msg.Account)
        .With("peer", msg.Peer)
        .Debug("--[svc:{}]->>", id);
  }

  auto reply = ProcessCPanelFtpAuthRequest(relay, *data, processName);
  if (!reply) return;
  if (log::Enabled(log::Level::Debug)) {
    CPanelAuthMsg verdict;
    verdict.Unmarshal(*reply);
    log::With("request_id", id).With("auth_ok", verdict.AuthOk).Debug("<-[svc:{}]---", id);
  }
  if (auto st = conn.Write(*reply); !st) {
    log::WithError(st.error()).Error("connection serve: {}", st.error());
  }
}

}  // namespace zlk::ftp
