#include "module/spray_rule.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "metrics/metrics.hpp"

namespace zlk::module {

namespace {

// A place the account is known to log in from keeps its login: the owner whose password
// is being sprayed is not locked out at home.
bool familiar(const Context& ctx, std::string_view account, std::string_view ip) {
  auto known = ctx.db->Familiar(ip, account);
  if (!known) {
    log::WithError(known.error()).Error("spray rule: {}", known.error());
    return true;
  }
  return *known;
}

}  // namespace

bool SprayRefuses(const Context& ctx, std::string_view pwid, std::string_view account, std::string_view ip) {
  if (ctx.spray == nullptr || pwid.empty() || !ctx.spray->Sprayed(pwid)) return false;
  if (familiar(ctx, account, ip)) return false;
  log::With("user", account).With("ip", ip).Info("login refused: its password is being sprayed");
  return true;
}

void SprayFailed(const Context& ctx, std::string_view pwid, std::string_view account, std::string_view ip) {
  if (ctx.spray == nullptr || pwid.empty()) return;
  const PasswordSpray::Failure f = ctx.spray->Failed(pwid, account, ip);
  metrics::AgentMetrics& m = metrics::Agent();
  if (f.newlyMarked) {
    m.sprayPasswordsMarked.Inc();
    // The counts only: the identifier stays out of the log.
    log::With("accounts", static_cast<int64_t>(f.accounts))
        .With("sources", static_cast<int64_t>(f.sources))
        .Info("password marked as sprayed: it failed on {} accounts from {} sources", f.accounts, f.sources);
  }
  if (!f.sprayed || ip.empty() || familiar(ctx, account, ip)) return;
  // A source caught with a sprayed password waits at least the window the spray is counted
  // in: locked only for the IP rule's few minutes, each address of a botnet would be let
  // back for one more guess at every lock end.
  auto locked = ctx.db->LockIP(ip, "SPRAY", ctx.cfg->Spray.Window);
  if (!locked) {
    log::WithError(locked.error()).Error("spray rule: lock {}: {}", ip, locked.error());
  } else if (*locked) {
    m.spraySourcesLocked.Inc();
  }
}

void SprayTrace(const Context& ctx, Trace& trace) {
  if (ctx.spray == nullptr) return;
  const size_t n = ctx.spray->InForce();
  trace.Step("spray", n == 0
                          ? std::string("no password marked")
                          : fmt::format("{} password(s) marked: a login with one of them from a place new to "
                                        "the account is refused",
                                        n));
}

}  // namespace zlk::module
