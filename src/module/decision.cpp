#include "module/decision.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/ip.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "module/reply_texts.hpp"
#include "module/response.hpp"
#include "module/spray_rule.hpp"

namespace zlk::module {

namespace {

// A name in a request's host is resolved within the time limit the module states for the
// request (timestamp + timeout): it waits that long for the answer to a "check", and for
// the close that ends a "failed" or "success". A quarter of the stated timeout is kept
// for the decision that follows, so the answer still comes in time: a "check" of a
// locked account answered after the module gave up lets the login through. The agent's
// own wait for a request (module_in_timeout, else kDefaultLookupLimit) caps it, so a
// request that states no limit holds its worker no longer than a silent client could.
TimePoint lookupDeadline(const Context& ctx, const Request& req, TimePoint now) {
  const Duration own = ctx.cfg->ModuleInTimeout > 0 ? Duration(std::chrono::seconds(ctx.cfg->ModuleInTimeout))
                                                    : Duration(kDefaultLookupLimit);
  TimePoint deadline = now + own;
  if (!req.Timestamp || !req.Timeout) return deadline;
  // In 128 bits: the stated values may lie anywhere in the 64-bit range.
  const __int128 timeoutMs = std::max<__int128>(0, req.Timeout->value);
  const __int128 endMs = static_cast<__int128>(req.Timestamp->value) + timeoutMs - timeoutMs / 4;
  const __int128 nowMs = UnixMillis(now);
  if (endMs <= nowMs) return now;
  if (endMs - nowMs < std::chrono::duration_cast<std::chrono::milliseconds>(own).count()) {
    return now + std::chrono::milliseconds(static_cast<int64_t>(endMs - nowMs));
  }
  return deadline;
}

std::string blocked(std::string message) {
  return Response{std::string(kActionBlocked), std::move(message)}.MarshalJSON();
}

// The "check" decision. With a trace (the operator's explanation) each step is told to
// it, the outside services are asked only when `live`, and no request or outcome is
// counted (the IP-list and blocklist counters count every query a live trace makes).
std::string check(const Context& ctx, const std::string& user, const std::string& ip, std::string_view pwid,
                  Trace* trace = nullptr, bool live = false) {
  metrics::AgentMetrics& m = metrics::Agent();
  if (!ctx.iplist) {
    if (trace) trace->Step("ip-list", "off (ip_list_service)");
  } else if (trace && !live) {
    trace->Step("ip-list", "not asked (--live asks it)");
  } else if (auto white = ctx.iplist->Query(ip); !white) {
    log::WithError(white.error()).Error("failed to query zido: {}", white.error());
    if (trace) trace->Step("ip-list", "failed: " + white.error().Message());
  } else if (*white) {
    if (trace) {
      trace->Step("ip-list", "white: the login is let through");
    } else {
      m.checkOk.Inc();
    }
    return ResponseOK();
  } else if (trace) {
    trace->Step("ip-list", "not white");
  }

  auto locks = trace ? ctx.db->CheckLockTraced(ip, user, *trace) : ctx.db->CheckLock(ip, user);
  if (!locks) {
    log::WithError(locks.error()).Error("check lock: {}", locks.error());
    if (!trace) m.checkFailure.Inc();
    return ResponseFailure();
  }
  // Each later hit replaces the earlier message: the most specific lock names the block.
  std::string message;
  metrics::Counter* outcome = &m.checkOk;
  if (*locks & store::LockStatusUser) {
    outcome = &m.checkBlockedAccount;
    message = AccountLockedText(user, ip);
  }
  // A network is wider than its address: the address's own lock names the block when
  // both are in force.
  if (*locks & store::LockStatusNet) {
    outcome = &m.checkBlockedNet;
    message = NetworkLockedText(ClientNetwork(ip, ctx.cfg->NetLock.Prefix6, ctx.cfg->NetLock.Prefix4));
  }
  if (*locks & store::LockStatusIP) {
    outcome = &m.checkBlockedIP;
    message = IPLockedText(ip);
  }
  if (*locks & store::LockStatusUserIP) {
    outcome = &m.checkBlockedPair;
    message = PairLockedText(user, ip);
  }
  if (!trace &&
      (*locks & (store::LockStatusSharedUser | store::LockStatusSharedIP | store::LockStatusSharedNet))) {
    log::With("ip", ip)
        .With("user", user)
        .Info("login refused by a lock from another host ({})", (*locks & store::LockStatusSharedIP) ? "ip"
                                                                : (*locks & store::LockStatusSharedNet)
                                                                    ? "net"
                                                                    : "account");
  }
  // The spray rule speaks only when no lock does: the lock is the stronger statement.
  if (trace) {
    SprayTrace(ctx, *trace);
  } else if (message.empty() && SprayRefuses(ctx, pwid, user, ip)) {
    outcome = &m.checkBlockedSpray;
    message = std::string(kSprayedPasswordText);
  }
  // The blocklist is asked even when a lock was found, so its counters see every check.
  if (!ctx.BlocklistInEffect()) {
    if (trace) trace->Step("blocklist", "checks off");
  } else if (trace && !live) {
    trace->Step("blocklist", "not asked (--live asks it); " + ctx.rbl->CachedText(ip));
  } else {
    auto verdict = ctx.rbl->Check(ip);
    if (!trace) ctx.rbl->CountResult(verdict.err);
    if (trace)
      trace->Step("blocklist", (verdict.listed ? "listed; " : "not listed; ") + ctx.rbl->CachedText(ip));
    if (verdict.listed) {
      outcome = &m.checkBlockedBlocklist;
      message = BlocklistedText(ip);
    }
  }
  if (!trace) outcome->Inc();
  if (message.empty()) return ResponseOK();
  return blocked(std::move(message));
}

void failed(const Context& ctx, const Request& req, const std::string& ip, const std::string& source) {
  if (!req.Hash) return;
  for (const std::string& attempt : *req.Hash) {
    if (auto st = ctx.db->WriteAttempts(ip, req.User, attempt); !st) {
      log::WithError(st.error()).Error("write filed attempt: {}", st.error());
    } else {
      metrics::Agent().attemptsRecorded.Inc();
    }
    ctx.stats->WriteStat(false, source, ip, req.User, attempt);
  }
  SprayFailed(ctx, req.Pwid, req.User, ip);
}

std::optional<std::string> success(const Context& ctx, const Request& req, const std::string& ip,
                                   const std::string& source) {
  if (auto st = ctx.db->RemoveSuccess(ip, req.User); !st) {
    log::WithError(st.error()).Error("write filed attempt: {}", st.error());
    metrics::Agent().successFailure.Inc();
    return ResponseFailure();
  }
  ctx.stats->WriteStat(true, source, ip, req.User, "e");
  return std::nullopt;
}

}  // namespace

bool HostNeedsLookup(std::string_view host) {
  // A zoned address is an address: ToIP gives its canonical text without a lookup.
  return !host.empty() && !ParseZonedIP(host);
}

std::optional<std::string> ProcessModuleRequest(const Context& ctx, const Request& req,
                                                const ProcessNameSource& processName, HostNames names) {
  std::string ip = names == HostNames::kSkip && HostNeedsLookup(req.Host)
                       ? std::string()
                       : ctx.toIP(req.Host, lookupDeadline(ctx, req, CurrentClock().Now()));
  metrics::AgentMetrics& m = metrics::Agent();
  const auto started = std::chrono::steady_clock::now();
  if (req.Type == "check") {
    std::optional<std::string> reply = check(ctx, req.User, ip, req.Pwid);
    m.checkLatency.Observe(std::chrono::steady_clock::now() - started);
    return reply;
  }
  if (req.Type == "failed") {
    failed(ctx, req, ip, fmt::format("{}[{}]", req.Service, processName()));
    m.failedRequests.Inc();
    m.failedLatency.Observe(std::chrono::steady_clock::now() - started);
    return std::nullopt;
  }
  if (req.Type == "success") {
    m.successRequests.Inc();
    return success(ctx, req, ip, fmt::format("{}[{}]", req.Service, processName()));
  }
  return std::nullopt;
}

std::string ExplainCheck(const Context& ctx, const std::string& account, const std::string& ip, bool live,
                         Trace& trace) {
  std::string reply = check(ctx, account, ip, {}, &trace, live);
  trace.Step("answer", reply);
  return reply;
}

std::optional<std::string> ProcessModuleRequest(const Context& ctx, const Request& req,
                                                std::string_view processName) {
  return ProcessModuleRequest(ctx, req, [processName] { return std::string(processName); });
}

}  // namespace zlk::module
