/*
 * Decides whether an FTP login is refused, returning the text of the first check that hits, or an
 * empty string. An allowlisted address skips everything else; then come the lock bits from one
 * store query, the sprayed-password rule and the blocklist.
 */
#include "ftp/check.hpp"

#include <fmt/format.h>

#include "base/ip.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "module/reply_texts.hpp"
#include "module/spray_rule.hpp"

namespace zlk::ftp {

namespace {

constexpr std::string_view kPrefix = "pam_zelkora(cpanel_ftp_auth:auth): ";

}  // namespace

std::string ftpCheck(const module::Context& ctx, std::string_view account, std::string_view ip,
                     std::string_view pwid) {
  auto white = ctx.iplist ? ctx.iplist->Query(ip) : Result<bool>(false);
  if (!white) {
    log::WithError(white.error()).Error("failed to query zido: {}", white.error());
  } else if (*white && !ip.empty()) {
    // An empty address never earns this pass, whatever the list answered.
    return "";
  }

  // Zero carries no lock bit, so after a failed query the four tests below fall through to the
  // spray rule.
  int status = 0;
  if (auto locks = ctx.db->CheckLock(ip, account); locks) {
    status = *locks;
  } else {
    // A store failure must not lock everyone out of FTP: the login goes on to cPanel.
    log::WithError(locks.error()).Error("check lock: {}", locks.error());
  }
  // Account first, then network, IP and pair: the most general lock names the refusal.
  if (status & store::LockStatusUser) {
    return std::string(kPrefix) + module::AccountLockedText(account, ip);
  }
  if (status & store::LockStatusNet) {
    return std::string(kPrefix) +
           module::NetworkLockedText(ClientNetwork(ip, ctx.cfg->NetLock.Prefix6, ctx.cfg->NetLock.Prefix4));
  }
  if (status & store::LockStatusIP) {
    return std::string(kPrefix) + module::IPLockedText(ip);
  }
  if (status & store::LockStatusUserIP) {
    return std::string(kPrefix) + module::PairLockedText(account, ip);
  }
  if (module::SprayRefuses(ctx, pwid, account, ip)) {
    metrics::Agent().checkBlockedSpray.Inc();
    return std::string(kPrefix) + std::string(module::kSprayedPasswordText);
  }

  if (!ip.empty() && ctx.BlocklistInEffect()) {
    auto verdict = ctx.rbl->Check(ip);
    // Counted before the listed test returns, so a refusal's result is recorded too.
    ctx.rbl->CountResult(verdict.err);
    if (verdict.listed) {
      return std::string(kPrefix) + module::BlocklistedText(ip);
    }
  }
  return "";
}

// Smaller units stay even at zero: 60 gives "1m0s". For 3725, 3725 / 3600 is 1, the remaining 125
// / 60 is 2, and 5 is left: "1h2m5s".
std::string compactSeconds(int64_t seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m{}s", seconds / 60, seconds % 60);
  return fmt::format("{}h{}m{}s", seconds / 3600, seconds % 3600 / 60, seconds % 60);
}

}  // namespace zlk::ftp
