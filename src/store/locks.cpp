// The lock rules: counting failed attempts, answering whether a login is locked, and what
// a successful login clears and marks.
#include <fmt/format.h>

#include "base/ip.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "store/attempts.hpp"
#include "store/database.hpp"
#include "store/database_internal.hpp"
#include "store/escalation.hpp"

namespace zlk::store {

namespace {

// The end second itself still counts as locked: a lock of 300 s started at 0 refuses at 300 and
// lets in at 301. A record without a lock holds 0 and so reads as not locked. Auto-whitelist marks
// are tested with this too, since a mark is stored as a record whose lock end is the end of the
// mark.
bool lockedAt(const Record& r, int64_t now) {
  return r.LockExpireAt >= now;
}

// "locked until 1700000600, 3 attempt(s) counting of 3" for an explanation.
std::string recordText(const Record& r, int64_t now, const config::LockConfig& cfg) {
  // A next of 0 means no attempt found yet. With now 1000 and expiries 990, 1000 and 1200, the
  // first is skipped, counting ends at 2 and next at 1000.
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

// Counts one attempt against one rule's record, but only queues the result in the batch; nothing
// is stored until the caller applies it. The caller must hold the key's lock from before this call
// until the batch is applied, or two writers could start from the same record and one attempt
// would be lost.
Status Database::writeAttempt(Batch& batch, const std::string& key, std::string_view attempt,
                              const config::LockConfig& cfg, Started* started, bool escalates) {
  if (!cfg.IsEnabled()) return Ok();
  auto rec = readRecord(key);
  if (!rec) return Fail(rec.error());
  const int64_t t = now();
  const int64_t before = rec->LockExpireAt;
  bool changed = AddAttempt(*rec, attempt, t, cfg);
  // A lock in force is never moved, so a new end means a lock started with this attempt.
  const bool startedNow = rec->LockExpireAt != 0 && rec->LockExpireAt != before;
  int level = 0;
  if (startedNow && escalates && cfg_->Escalation.IsEnabled()) {
    // The level is read only when a lock starts: counting an attempt costs nothing more.
    auto l = escalate(batch, key, *rec, cfg, t);
    if (!l) return Fail(l.error());
    level = *l;
  }
  // Written after the escalation step, because escalate replaces the lock end that AddAttempt set
  // in rec.
  if (changed) writeRecord(batch, key, *rec);
  // Filled only when this attempt started a lock. Otherwise the caller's value stays as it was,
  // which is how WriteAttempts tells a new lock from a counted attempt or a lock already running.
  if (started && startedNow) *started = Started{rec->LockExpireAt, level};
  return Ok();
}

// Stretches a lock that is just starting and queues the raised level in the same batch. It changes
// rec but does not queue it: the caller does that afterwards. With base 300, factor 2 and two
// locks remembered, the end becomes t + 1200, the level record is built for level 3, and 3 is
// returned. The level record takes no lock of its own; the one the caller holds on the subject's
// key covers it.
Result<int> Database::escalate(Batch& batch, const std::string& key, Record& rec,
                               const config::LockConfig& cfg, int64_t t) {
  const std::string levelKey = EscalationKey(key);
  auto esc = readRecord(levelKey);
  if (!esc) return Fail(esc.error());
  // Read before the new lock is added, so a first lock finds level 0 and lasts the plain timeout.
  const int remembered = EscalationLevel(*esc, t);
  rec.LockExpireAt = t + EscalatedTimeout(cfg.Timeout, remembered, cfg_->Escalation);
  writeRecord(batch, levelKey,
              EscalationAfterLock(remembered, rec.LockExpireAt, cfg.Timeout, cfg_->Escalation));
  return std::min(remembered + 1, kMaxEscalationLevel);
}

// Builds the key of the auto-whitelist mark. CheckLock, Familiar and RemoveSuccess must all go
// through here, or a mark written under one key would be looked up under another. With an IPv6
// prefix below 128 the mark belongs to the client's network, so another address of that network
// finds it as well; when ClientNetwork returns nothing, the key falls back to the address itself.
std::string Database::markKey(std::string_view ip, std::string_view user) const {
  const int prefix6 = cfg_->UserIPLock.AutowhitelistPrefix6;
  if (prefix6 < 128 && !ip.empty()) {
    if (std::string network = ClientNetwork(ip, prefix6, 32); !network.empty()) {
      return AutowhitelistKey(network, user);
    }
  }
  return AutowhitelistKey(ip, user);
}

// Used for explanations only. A failed read becomes part of the text instead of an error, so it
// cannot change the answer CheckLock gives.
std::string Database::escalationStep(const std::string& subjectKey, int64_t base, int64_t now) {
  if (!cfg_->Escalation.IsEnabled()) return "";
  auto r = readRecord(EscalationKey(subjectKey));
  if (!r) return "escalation level unreadable: " + r.error().Message();
  return EscalationText(EscalationLevel(*r, now), base, cfg_->Escalation);
}

namespace {

// The new rules' lock starts are told in the log; the specified rules' are not, so a
// configuration without them logs as before.
void logStarted(std::string_view rule, std::string_view subject, int level, int64_t end) {
  log::With("subject", subject)
      .With("rule", rule)
      .With("level", static_cast<int64_t>(level))
      .With("lock_end", end)
      .Info("lock started: {} {} until {} (level {})", rule, subject, end, level);
}

}  // namespace

// Counts one failed login against up to four subjects: account, IP, pair and network. The keys are
// worked out first, then all records are read and changed under their locks and stored through one
// batch, and only then are metrics, log and observer told. An error in any rule returns before
// applyBatch, so the attempt is then stored for none of them.
Status Database::WriteAttempts(std::string_view ip, std::string_view user, std::string_view attempt) {
  if (closed_.load() != 0) return Fail(ErrClosed());
  Started userLock, ipLock, pairLock, netLock;
  const config::Config& cfg = *cfg_;
  const bool countUser = !user.empty();
  const bool countIP = !ip.empty() && !IsNeverLockedIP(ip);
  // Unlike the IP and network rules, the pair rule also counts loopback addresses: it asks only
  // that both parts are present.
  const bool countPair = !user.empty() && !ip.empty();
  const std::string network = countIP && cfg.NetLock.LockConfig.IsEnabled()
                                  ? ClientNetwork(ip, cfg.NetLock.Prefix6, cfg.NetLock.Prefix4)
                                  : std::string();
  const std::string userKey = countUser ? UserKey(user) : std::string();
  const std::string ipKey = countIP ? IPKey(ip) : std::string();
  const std::string pairKey = countPair ? UserIPKey(ip, user) : std::string();
  const std::string netKey = network.empty() ? std::string() : NetKey(network);
  {
    // An empty key names no record; its lock is taken for nothing.
    KeyLocks locks(*this, {userKey, ipKey, pairKey, netKey});
    Batch batch;
    if (countUser) {
      // The escalation flag is left out here and set for the other three rules, so an account lock
      // lasts the configured timeout however often it recurs.
      if (auto s = writeAttempt(batch, userKey, attempt, cfg.UserLock, &userLock); !s) {
        return Fail(Error::WrapText("USER_LOCK", s.error()));
      }
    }
    if (countIP) {
      if (auto s = writeAttempt(batch, ipKey, attempt, cfg.IPLock, &ipLock, true); !s) {
        return Fail(Error::WrapText("IP_LOCK", s.error()));
      }
    }
    if (countPair) {
      if (auto s = writeAttempt(batch, pairKey, attempt, cfg.UserIPLock.LockConfig, &pairLock, true); !s) {
        return Fail(Error::WrapText("USER_IP_LOCK", s.error()));
      }
    }
    if (!netKey.empty()) {
      if (auto s = writeAttempt(batch, netKey, attempt, cfg.NetLock.LockConfig, &netLock, true); !s) {
        return Fail(Error::WrapText("NET_LOCK", s.error()));
      }
    }
    if (auto s = applyBatch(batch); !s) return s;
  }
  // Told only once the lock is stored, and outside the record locks so a listener never
  // holds up the other writers.
  metrics::AgentMetrics& m = metrics::Agent();
  // Level 1 is a first lock at the base timeout, so only levels from 2 up count as escalations.
  if (ipLock.level > 1) m.lockEscalationsIP.Inc();
  if (pairLock.level > 1) m.lockEscalationsPair.Inc();
  if (netLock.level > 1) m.lockEscalationsNet.Inc();
  if (ipLock.level > 0) logStarted("IP_LOCK", ip, ipLock.level, ipLock.end);
  if (pairLock.level > 0)
    logStarted("USER_IP_LOCK", fmt::format("{}@{}", user, ip), pairLock.level, pairLock.end);
  // Tests the end, not the level, so a network lock is logged even with escalation off, when its
  // level stays 0. The IP and pair lines above need a level and are silent then.
  if (netLock.end != 0) logStarted("NET_LOCK", network, netLock.level, netLock.end);
  // Pair locks are not passed to the observer; it hears of account, IP and network locks only.
  if (lockObserver_) {
    if (userLock.end != 0) lockObserver_->LockStarted(LockKind::kAccount, user, userLock.end);
    if (ipLock.end != 0) lockObserver_->LockStarted(LockKind::kIP, ip, ipLock.end);
    if (netLock.end != 0) lockObserver_->LockStarted(LockKind::kNet, network, netLock.end);
  }
  return Ok();
}

// Collects the locks in force as a bit set; several rules can answer at once, since a hit does not
// end the search. The auto-whitelist mark comes first because it overrides them all. A failed read
// returns an error, not a partial status. The trace, if given, receives a line for the steps taken
// and does not alter the result.
Result<LockStatus> Database::CheckLock(std::string_view ip, std::string_view user, Trace* trace) {
  if (closed_.load() != 0) return Fail(ErrClosed());
  const int64_t t = now();
  const config::Config& cfg = *cfg_;
  if (cfg.UserIPLock.IsAutowhitelistEnabled()) {
    // Read even for an empty IP or account: no such key is ever written, so it is absent.
    auto r = readRecord(markKey(ip, user));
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
  // False also when the account rule is off, because the whitelist is then not asked. checkNet
  // knows this and asks it itself in that case.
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
      // The store's own lock takes precedence: shared locks are asked only when it is not in
      // force, so the shared bit means that no local lock exists.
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
    if (trace && cfg.Escalation.IsEnabled())
      trace->Step("ip", escalationStep(IPKey(ip), cfg.IPLock.Timeout, t));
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
    if (trace && cfg.Escalation.IsEnabled())
      trace->Step("pair", escalationStep(UserIPKey(ip, user), pairRule.Timeout, t));
    // No shared lock is looked up for a pair, and LockStatus has no bit for one.
    if (lockedAt(*r, t)) status |= LockStatusUserIP;
  }
  if (auto net = checkNet(ip, user, t, trace, userListed, pairListed); !net) {
    return Fail(net.error());
  } else {
    status |= *net;
  }
  return status;
}

// The network part of CheckLock, which passes in the whitelist answers it already has. The record
// is read only after the rule, the network and both whitelists have been settled, so a whitelisted
// account or pair is spared a local and a shared network lock alike.
Result<LockStatus> Database::checkNet(std::string_view ip, std::string_view user, int64_t t, Trace* trace,
                                      bool userListed, bool pairListed) {
  const config::Config& cfg = *cfg_;
  const config::LockConfig& rule = cfg.NetLock.LockConfig;
  // Off, it is not told: an explanation reads as it did before the rule.
  if (!rule.IsEnabled()) return 0;
  // The loopback addresses are never counted, so their network is never theirs to lock.
  const std::string network =
      IsNeverLockedIP(ip) ? std::string() : ClientNetwork(ip, cfg.NetLock.Prefix6, cfg.NetLock.Prefix4);
  if (network.empty()) {
    if (trace) trace->Step("net", ip.empty() ? "no IP" : "left to the IP rule at this prefix");
    return 0;
  }
  // A network lock falls on neighbours too: whitelisted accounts and pairs are spared it.
  // The whitelists were asked above only when their own rule is on.
  std::string where;
  if (!cfg.UserLock.IsEnabled() && usersWhitelist_) {
    userListed = trace ? usersWhitelist_->In(user, where) : usersWhitelist_->In(user);
  }
  if (userListed) {
    if (trace) trace->Step("net", "account whitelisted: " + network + " not consulted");
    return 0;
  }
  if (!cfg.UserIPLock.LockConfig.IsEnabled() && userIPWhitelist_) {
    pairListed = trace ? userIPWhitelist_->In(user, ip, where) : userIPWhitelist_->In(user, ip);
  }
  if (pairListed) {
    if (trace) trace->Step("net", "pair whitelisted: " + network + " not consulted");
    return 0;
  }
  const std::string key = NetKey(network);
  auto r = readRecord(key);
  if (!r) return Fail(Error::WrapText("read net record", r.error()));
  if (trace) {
    trace->Step("net", network + ": " + recordText(*r, t, rule));
    if (cfg.Escalation.IsEnabled()) trace->Step("net", escalationStep(key, rule.Timeout, t));
  }
  if (lockedAt(*r, t)) return LockStatusNet;
  if (sharedLocks_ && sharedLocks_->Locked(LockKind::kNet, network, t)) {
    if (trace) trace->Step("net", "locked by another host");
    return LockStatusNet | LockStatusSharedNet;
  }
  return 0;
}

// Tells whether the pair carries a mark still in force, using the same key and the same test as
// CheckLock. With an empty part or the auto-whitelist off, the answer is false without a read.
Result<bool> Database::Familiar(std::string_view ip, std::string_view user) {
  if (closed_.load() != 0) return Fail(ErrClosed());
  if (ip.empty() || user.empty() || !cfg_->UserIPLock.IsAutowhitelistEnabled()) return false;
  auto r = readRecord(markKey(ip, user));
  if (!r) return Fail(Error::WrapText("read user/ip autowhitelist record", r.error()));
  return lockedAt(*r, now());
}

// Locks an address at once, without counting attempts. True means that this call started a lock;
// false means an empty or loopback address, the IP rule switched off, or a lock already running.
// The rule argument only names the cause in the log.
Result<bool> Database::LockIP(std::string_view ip, std::string_view rule, int64_t atLeast) {
  if (closed_.load() != 0) return Fail(ErrClosed());
  const config::LockConfig& cfg = cfg_->IPLock;
  if (ip.empty() || IsNeverLockedIP(ip) || !cfg.IsEnabled()) return false;
  const std::string key = IPKey(ip);
  int64_t end = 0;
  int level = 0;
  {
    KeyLocks locks(*this, {key});
    auto rec = readRecord(key);
    if (!rec) return Fail(Error::WrapText("read ip record", rec.error()));
    const int64_t t = now();
    // A running lock is left as it is, even if it ends before t + atLeast, and its level does not
    // rise.
    if (lockedAt(*rec, t)) return false;
    Batch batch;
    // The plain end, which stands when escalation is off; otherwise escalate overwrites it.
    rec->LockExpireAt = t + cfg.Timeout;
    if (cfg_->Escalation.IsEnabled()) {
      auto l = escalate(batch, key, *rec, cfg, t);
      if (!l) return Fail(l.error());
      level = *l;
    }
    // atLeast is a minimum in seconds, applied last so that it can lengthen the escalated lock but
    // not shorten it. A lock of 300 s with atLeast 3600 lasts 3600 s; one of 4800 s stays at 4800.
    rec->LockExpireAt = std::max(rec->LockExpireAt, t + atLeast);
    writeRecord(batch, key, *rec);
    if (auto st = applyBatch(batch); !st) return Fail(st.error());
    end = rec->LockExpireAt;
  }
  if (level > 1) metrics::Agent().lockEscalationsIP.Inc();
  logStarted(rule, ip, level, end);
  if (lockObserver_) lockObserver_->LockStarted(LockKind::kIP, ip, end);
  return true;
}

// Forgets the failures of the account and the pair after a successful login and marks the pair for
// the auto-whitelist. The IP and network records are left alone, so a single good login does not
// wipe out the attempts counted against an address.
Status Database::RemoveSuccess(std::string_view ip, std::string_view user) {
  Batch batch;
  const config::UserIPLockConfig& pair = cfg_->UserIPLock;
  const bool both = !user.empty() && !ip.empty();
  const std::string mark = both ? markKey(ip, user) : std::string();
  const std::string userKey = !user.empty() ? UserKey(user) : std::string();
  const std::string pairKey = both ? UserIPKey(ip, user) : std::string();
  // The mark is read, and rewritten below, under its lock: two successes at once must not
  // both start from the record as it was.
  KeyLocks locks(*this, {mark, userKey, pairKey});
  bool autowhitelisted = false;
  if (both && pair.IsAutowhitelistEnabled()) {
    auto r = readRecord(mark);
    if (!r) return Fail(Error::WrapText("read user/ip autowhitelist record", r.error()));
    autowhitelisted = lockedAt(*r, now());
  }
  // A pair already marked deletes nothing: failures that other addresses ran up against the
  // account stay counted.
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
    (void)writeAttempt(batch, mark, "", pair.ForgeAutowhitelistLockConfig());
  }
  // Nothing is queued when, for example, the account is empty, and the store is then not touched.
  if (batch.Empty()) return Ok();
  return applyBatch(batch);
}

}  // namespace zlk::store
