#include "ftp/relay.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/display_text.hpp"
#include "ftp/fingerprint.hpp"
#include "ftp/message.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "module/spray_rule.hpp"
#include "net/conn_server.hpp"
#include "net/peer_process.hpp"

namespace zlk::ftp {

namespace {

std::string sourceName(std::string_view processName) {
  return fmt::format("cpanel_ftp_auth[{}]", processName);
}

// Records cPanel's verdict on a login that it decided.
void recordVerdict(const module::Context& ctx, const CPanelAuthMsg& msg, std::string_view ip,
                   std::string_view processName, std::string_view pwid, std::string_view reply) {
  CPanelAuthMsg verdict;
  verdict.Unmarshal(reply);
  metrics::AgentMetrics& m = metrics::Agent();
  (verdict.AuthOk == "1"                             ? m.ftpAccepted
   : verdict.AuthOk == "0" || verdict.AuthOk == "-1" ? m.ftpRejected
                                                     : m.ftpOtherAnswer)
      .Inc();
  if (verdict.AuthOk == "0" || verdict.AuthOk == "-1") {
    std::string fingerprint = hmacFingerprint(*ctx.SharedKey(), msg.Account, msg.Password);
    if (auto st = ctx.db->WriteAttempts(ip, msg.Account, fingerprint); !st) {
      log::WithError(st.error()).Error("write filed attempt: {}", st.error());
    }
    ctx.stats->WriteStat(false, sourceName(processName), ip, msg.Account, fingerprint);
    module::SprayFailed(ctx, pwid, msg.Account, ip);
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
  // The record quotes the account: shown as the PAM module shows its own refusals.
  if (auto st = relay.syslog->Err(MaskHidden(message)); !st) {
    // Keep the refusal on record in our own log when syslog lost it.
    log::WithError(st.error()).Error("syslog write: {}", st.error());
    log::With("type", "syslog").Info("{}", message);
  }
}

}  // namespace

Result<std::string> CPanelFtpAuthRecv(net::Conn& conn) {
  return RecvMessage([&conn](std::span<char> buf) { return conn.Read(buf); }, net::EndOfStream());
}

namespace {

// One login from its message to its answer.
struct Login {
  std::shared_ptr<net::Conn> conn;
  std::string data;  // the message as received: relayed unchanged
  CPanelAuthMsg msg;
  std::string processName;
  // When the peer's name (if it is one) must have resolved.
  TimePoint lookupDeadline;
  std::string pwid;  // the password's identifier for the spray rule, or empty when it is off
  uint32_t id = 0;
  // Taken by whichever comes first, the checks' result or their time limit.
  std::atomic<bool> decided{false};
  // The time limit's entry, set before the checks start.
  net::ClockTimers::Handle limit;
  // For the latency of checked logins: from the message to the answer (or to giving up).
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  // The client IP: set by the checks' task once the peer's name has resolved, read by
  // whichever answers (the time limit may come first and find it still empty).
  std::string IP() const {
    std::lock_guard lock(ipMu);
    return ip;
  }
  void SetIP(std::string resolved) {
    std::lock_guard lock(ipMu);
    ip = std::move(resolved);
  }

 private:
  mutable std::mutex ipMu;
  std::string ip;  // guarded by ipMu
};

// After the checks: the refusal, or cPanel's verdict on the relayed message; none when
// cPanel could not be asked.
std::optional<std::string> decide(const Relay& relay, const Login& login, const std::string& refusal) {
  const module::Context& ctx = *relay.agent;
  if (!refusal.empty()) {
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
  if (auto st = out.Write(login.data); !st) {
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
  recordVerdict(ctx, login.msg, login.IP(), login.processName, login.pwid, *reply);
  return std::move(*reply);
}

// Decides and answers the FTP daemon; without a reply it sees the connection close.
void answer(const Relay& relay, const Login& login, const std::string& refusal) {
  struct Timed {
    const Login& login;
    ~Timed() { metrics::Agent().ftpLatency.Observe(std::chrono::steady_clock::now() - login.started); }
  } timed{login};
  auto reply = decide(relay, login, refusal);
  if (!reply) return;
  if (log::Enabled(log::Level::Debug)) {
    CPanelAuthMsg verdict;
    verdict.Unmarshal(*reply);
    log::With("request_id", login.id).With("auth_ok", verdict.AuthOk).Debug("<-[svc:{}]---", login.id);
  }
  if (auto st = login.conn->Write(*reply); !st) {
    log::WithError(st.error()).Error("connection serve: {}", st.error());
  }
}

// The checks of a held login, then its answer, unless the time limit let it through first
// (its task then ends the connection).
void checkAndAnswer(const Relay& relay, const std::shared_ptr<Login>& login) {
  // A peer given as a name waits on the name server here, never on a serving worker.
  std::string ip = relay.agent->toIP(login->msg.Peer, login->lookupDeadline);
  login->SetIP(ip);
  std::string refusal = ftpCheck(*relay.agent, login->msg.Account, ip, login->pwid);
  if (login->decided.exchange(true)) return;  // let through already: the late result is dropped
  // Decided in time: the time limit would only wake a thread to find nothing to do.
  relay.serving->Cancel(login->limit);
  answer(relay, *login, refusal);
  relay.serving->Release(login->conn);
}

std::string processNameOf(const net::Conn& conn) {
  auto proc = net::ConnProcess(conn);
  if (!proc) return fmt::format("<procNameErr: {}>", proc.error());
  auto name = proc->Name();
  if (!name) return fmt::format("<procNameErr: {}>", name.error());
  return std::move(*name);
}

// One whole message, on a serving worker.
net::Next serveMessage(const Relay& relay, const std::shared_ptr<net::Conn>& conn, std::string_view data) {
  const module::Context& ctx = *relay.agent;
  // Not make_shared: the time limit's entry keeps a weak reference until its deadline, and
  // it should keep only the control block, not the login's storage.
  auto login = std::shared_ptr<Login>(new Login);
  login->conn = conn;
  login->processName = processNameOf(*conn);
  login->id = ctx.nextRequestId();
  login->data = std::string(data);
  login->msg.Unmarshal(data);
  const CPanelAuthMsg& msg = login->msg;
  if (log::Enabled(log::Level::Debug)) {
    log::With("request_id", login->id)
        .With("account", msg.Account)
        .With("peer", msg.Peer)
        .Debug("--[svc:{}]->>", login->id);
  }
  if (msg.Account.empty() || msg.Password.empty()) {
    log::With("account_present", !msg.Account.empty())
        .With("password_present", !msg.Password.empty())
        .Warning("parse request: No user credentials");
    return net::Next::kClose;
  }
  // One check time limit covers resolving the peer's name and the checks.
  const int64_t checkLimit = ctx.cfg->CPanelFtpAuthCheckTimeout;
  const Duration lookupLimit =
      checkLimit > 0 ? Duration(std::chrono::seconds(checkLimit)) : Duration(module::kDefaultLookupLimit);
  const TimePoint deadline = CurrentClock().Now() + lookupLimit;
  login->lookupDeadline = deadline;
  if (ctx.spray != nullptr) login->pwid = PasswordId(*ctx.SharedKey(), msg.Password);

  if (relay.serving == nullptr) {  // no server to hand the relay to: all on this worker
    login->SetIP(ctx.toIP(msg.Peer, deadline));
    answer(relay, *login, ftpCheck(ctx, msg.Account, login->IP(), login->pwid));
    return net::Next::kClose;
  }
  // The time limit is a timer entry that lets the login through if it passes first. It
  // holds the login only weakly: once the checks have answered, nothing is left for it.
  if (checkLimit > 0) {
    login->limit = relay.serving->At(deadline, [relay, weak = std::weak_ptr<Login>(login), checkLimit] {
      auto late = weak.lock();
      if (!late || late->decided.exchange(true)) return;
      metrics::Agent().ftpCheckTimeouts.Inc();
      log::With("account", late->msg.Account)
          .With("peer", late->IP())
          .Debug("FTP login checks took longer than {}, letting the login through",
                 compactSeconds(checkLimit));
      // Timer tasks run on the elastic pool, so cPanel's exchange can wait here.
      answer(relay, *late, "");
      relay.serving->Release(late->conn);
    });
  }
  // The checks wait on peers (the name server, the IP-list service, the blocklists) and
  // cPanel's exchange follows them: both run on the elastic pool, so the time limit holds whatever the
  // serving workers are doing and they stay free for the module's requests.
  auto started = relay.serving->Go([relay, login] { checkAndAnswer(relay, login); });
  if (!started) {
    // No worker to spare: check here rather than skip the checks.
    log::WithError(started.error()).Error("start FTP check task: {}", started.error());
    checkAndAnswer(relay, login);
  }
  return net::Next::kHold;
}

}  // namespace

net::Service CPanelFtpAuthService(const Relay& relay) {
  net::Service svc;
  svc.maxBytes = kMaxMessageBytes;
  // One deadline for the whole message, from the connection's start.
  svc.accepted = [&relay](net::Conn& conn) {
    if (relay.agent->cfg->CPanelFtpAuthInTimeout > 0) {
      conn.SetReadDeadline(net::DeadlineIn(std::chrono::seconds(relay.agent->cfg->CPanelFtpAuthInTimeout)));
    }
    return true;
  };
  svc.frame = [](std::string_view got, size_t before, bool) { return FrameMessage(got, before); };
  svc.handle = [&relay](const std::shared_ptr<net::Conn>& conn, const Result<std::string_view>& request) {
    if (!request) {
      if (request.error().IsTimeout()) {
        log::WithError(request.error()).Debug("read deadline: {}", request.error());
      } else if (net::shouldLogError(request.error())) {
        log::WithError(request.error()).Error("read: {}", request.error());
      }
      return net::Next::kClose;
    }
    return serveMessage(relay, conn, *request);
  };
  return svc;
}

}  // namespace zlk::ftp
