// The lock rules: counting failed attempts, answering whether a login is locked, and what
// a successful login clears and marks.
#include <fmt/format.h>

#include "base/ip.hpp"
#include "log/log.hpp"
#include "store/attempts.hpp"
#include "store/database.hpp"
#include "store/database_internal.hpp"

namespace zlk::store {

namespace {

bool lockedAt(const Record& r, int64_t now) {
  return r.LockExpireAt >= now;
}

// "locked until 1700000600, 3 attempt(s) counting of 3" for an explanation.
std::string recordText(const Record& r, int64_t now, const config::LockConfig& cfg) {
  int64_t counting = 0, next = 0;
  for (const auto& [id, expiry] : r.Attempts) {
    if (expiry < now) continue;
    ++counting;
    if (next == 0 || expiry < next) next = expiry;
  }
  std::string text = lockedAt(r, now) ? fmt::format("locked until {}", r.LockExpireAt) : "not locked";
  text += fmt::format(", {} attempt(s) counting of {}", counting, cfg.Attempts);
  if (next != 0) text += fmt::format(", the first stops counting at {}", next);
  return text;
}

}  // namespace

Status Database::writeAttempt(Batch& batch, const std::string& key, std::string_view attempt,
                              const config::LockConfig& cfg, int64_t* started) {
  if (!cfg.IsEnabled()) return Ok();
  auto rec = readRecord(key);
  if (!rec) return Fail(rec.error());
  const int64_t before = rec->LockExpireAt;
  if (AddAttempt(*rec, attempt, now(), cfg)) writeRecord(batch, key, *rec);
  // A lock in force is never moved, so a new end means a lock started with this attempt.
  if (started && rec->LockExpireAt != 0 && rec->LockExpireAt != before) *started = rec->LockExpireAt;
  return Ok();
}

Status Database::WriteAttempts(std::string_view ip, std::string_view user, std::string_view attempt) {
  if (closed_.load() != 0) return Fail(ErrClosed());
  int64_t userLockEnd = 0;
  int64_t ipLockEnd = 0;
  const bool countUser = !user.empty();
  const bool countIP = !ip.empty() && !IsNeverLockedIP(ip);
  const bool countPair = !user.empty() && !ip.empty();
  const std::string userKey = countUser ? UserKey(user) : std::string();
  const std::string ipKey = countIP ? IPKey(ip) : std::string();
  const std::string pairKey = countPair ? UserIPKey(ip, user) : std::string();
  {
    // An empty key names no record; its lock is taken for nothing.
    KeyLocks locks(*this, {userKey, ipKey, pairKey});
    Batch batch;
    int64_t* watchUser = lockObserver_ ? &userLockEnd : nullptr;
    int64_t* watchIP = lockObserver_ ? &ipLockEnd : nullptr;
    if (countUser) {
      if (auto s = writeAttempt(batch, userKey, attempt, cfg_->UserLock, watchUser); !s) {
        return Fail(Error::WrapText("USER_LOCK", s.error()));
      }
    }
    if (countIP) {
      if (auto s = writeAttempt(batch, ipKey, attempt, cfg_->IPLock, watchIP); !s) {
        return Fail(Error::WrapText("IP_LOCK", s.error()));
      }
    }
    if (countPair) {
      if (auto s = writeAttempt(batch, pairKey, attempt, cfg_->UserIPLock.LockConfig); !s) {
        return Fail(Error::WrapText("USER_IP_LOCK", s.error()));
      }
    }
    if (auto s = applyBatch(batch); !s) return s;
  }
  // Told only once the lock is stored, and outside the record locks so a listener never
  // holds up the other writers.
  if (userLockEnd != 0) lockObserver_->LockStarted(LockKind::kAccount, user, userLockEnd);
  if (ipLockEnd != 0) lockObserver_->LockStarted(LockKind::kIP, ip, ipLockEnd);
  return Ok();
}

Result<LockStatus> Database::CheckLock(std::string_view ip, std::string_view user, Trace* trace) {
  if (closed_.load() != 0) return Fail(ErrClosed());
  const int64_t t = now();
  const config::Config& cfg = *cfg_;
  if (cfg.UserIPLock.IsAutowhitelistEnabled()) {
    // Read even for an empty IP or account: no such key is ever written, so it is absent.
    auto r = readRecord(AutowhitelistKey(ip, user));
    if (!r) return Fail(Error::WrapText("read user/ip autowhitelist record", r.error()));
    if (trace) {
      trace->Step("autowhitelist", lockedAt(*r, t)
                                       ? fmt::format("pair marked until {}: no lock applies", r->LockExpireAt)
                                       : "pair not marked");
    }
    if (lockedAt(*r, t)) return 0;  // an auto-whitelisted pair is never locked
  } else if (trace) {
    trace->Step("autowhitelist", "off");
  }
  LockStatus status = 0;
  // The operator's explanation asks the same lookup, which also names the matching line.
  std::string where;
  const bool userListed = cfg.UserLock.IsEnabled() && usersWhitelist_ &&
                          (trace ? usersWhitelist_->In(user, where) : usersWhitelist_->In(user));
  if (trace && !cfg.UserLock.IsEnabled()) trace->Step("account", "rule off");
  if (trace && cfg.UserLock.IsEnabled() && userListed)
    trace->Step("account", "listed in the account whitelist" + (where.empty() ? "" : " (" + where + ")"));
  if (cfg.UserLock.IsEnabled() && !userListed) {
    auto r = readRecord(UserKey(user));
    if (!r) return Fail(Error::WrapText("read user record", r.error()));
    if (trace) trace->Step("account", recordText(*r, t, cfg.UserLock));
    if (lockedAt(*r, t)) {
      status |= LockStatusUser;
    } else if (sharedLocks_ && !user.empty() && sharedLocks_->Locked(LockKind::kAccount, user, t)) {
      status |= LockStatusUser | LockStatusSharedUser;
      if (trace) trace->Step("account", "locked by another host");
    }
  }
  if (trace && !cfg.IPLock.IsEnabled()) trace->Step("ip", "rule off");
  if (trace && cfg.IPLock.IsEnabled() && ip.empty()) trace->Step("ip", "no IP");
  // Never counted, so never locked: also not by a record an older version wrote for ::1.
  const bool loopback = !ip.empty() && IsNeverLockedIP(ip);
  if (trace && cfg.IPLock.IsEnabled() && loopback) trace->Step("ip", "loopback address: never counted");
  if (cfg.IPLock.IsEnabled() && !ip.empty() && !loopback) {
    auto r = readRecord(IPKey(ip));
    if (!r) return Fail(Error::WrapText("read ip record", r.error()));
    if (trace) trace->Step("ip", recordText(*r, t, cfg.IPLock));
    if (lockedAt(*r, t)) {
      status |= LockStatusIP;
    } else if (sharedLocks_ && sharedLocks_->Locked(LockKind::kIP, ip, t)) {
      status |= LockStatusIP | LockStatusSharedIP;
      if (trace) trace->Step("ip", "locked by another host");
    }
  }
  const config::LockConfig& pairRule = cfg.UserIPLock.LockConfig;
  const bool pairListed = pairRule.IsEnabled() && !ip.empty() && userIPWhitelist_ &&
                          (trace ? userIPWhitelist_->In(user, ip, where) : userIPWhitelist_->In(user, ip));
  if (trace) {
    if (!pairRule.IsEnabled()) {
      trace->Step("pair", "rule off");
    } else if (ip.empty()) {
      trace->Step("pair", "no IP");
    } else if (pairListed) {
      trace->Step("pair", "listed in the account/IP whitelist" + (where.empty() ? "" : " (" + where + ")"));
    }
  }
  if (pairRule.IsEnabled() && !ip.empty() && !pairListed) {
    auto r = readRecord(UserIPKey(ip, user));
    if (!r) return Fail(Error::WrapText("read user/ip record", r.error()));
    if (trace) trace->Step("pair", recordText(*r, t, pairRule));
    if (lockedAt(*r, t)) status |= LockStatusUserIP;
  }
  return status;
}

Status Database::RemoveSuccess(std::string_view ip, std::string_view user) {
  Batch batch;
  const config::UserIPLockConfig& pair = cfg_->UserIPLock;
  const bool both = !user.empty() && !ip.empty();
  const std::string markKey = both ? AutowhitelistKey(ip, user) : std::string();
  const std::string userKey = !user.empty() ? UserKey(user) : std::string();
  const std::string pairKey = both ? UserIPKey(ip, user) : std::string();
  // The mark is read, and rewritten below, under its lock: two successes at once must not
  // both start from the record as it was.
  KeyLocks locks(*this, {markKey, userKey, pairKey});
  bool autowhitelisted = false;
  if (both && pair.IsAutowhitelistEnabled()) {
    auto r = readRecord(markKey);
    if (!r) return Fail(Error::WrapText("read user/ip autowhitelist record", r.error()));
    autowhitelisted = lockedAt(*r, now());
  }
  if (!user.empty() && !autowhitelisted) {
    batch.Delete(userKey);
    log::Trace("---[db]->> del {}", userKey);
  }
  if (both) {
    if (!autowhitelisted) {
      batch.Delete(pairKey);
      log::Trace("---[db]->> del {}", pairKey);
    }
    // Its failure leaves the deletions to be written all the same.
    (void)writeAttempt(batch, markKey, "", pair.ForgeAutowhitelistLockConfig());
  }
  if (batch.Empty()) return Ok();
  return applyBatch(batch);
}

}  // namespace zlk::store
