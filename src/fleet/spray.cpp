// The spray side of Fleet: the queue of failures from the local counter, the task that
// adds them to the shared counts in Redis and publishes a password whose count reached
// the threshold, and the marks of the fleet's count that the login path consults.
//
// A shared count is a HyperLogLog of account names per password and per quarter of the
// spray window; the count is that of the last four quarters together (PFCOUNT of four
// keys), so it covers between three quarters of the window and the whole of it and never
// counts an account older than the window.
#include <fmt/format.h>

#include <algorithm>

#include "fleet/fleet.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"

namespace zlk::fleet {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstBackoff = 250ms;
// Failures taken from the queue for one round trip.
constexpr size_t kSprayBatch = 512;
// A password still counting past the threshold is published again at most this often:
// its mark is then renewed on every host, at the price of one message a minute.
constexpr int64_t kRepublishSeconds = 60;
// Identifiers whose fleet name is kept for the check path (a direct-mapped cache).
constexpr size_t kNameCache = 4096;
// The longest mark any host can set (9999999 minutes); a later end is not one of ours.
constexpr int64_t kMaxMarkSeconds = int64_t{9999999} * 60;

}  // namespace

void Fleet::SprayFailed(uint64_t pwid, std::span<const uint64_t> accounts) {
  if (!SharesSpray() || pwid == 0 || accounts.empty()) return;
  {
    std::lock_guard lock(sprayQueueMu_);
    for (uint64_t account : accounts) {
      if (sprayQueue_.size() >= options_.sprayQueueCapacity) {
        counters_.sprayDropped.fetch_add(1, std::memory_order_relaxed);
        metrics::Agent().fleetSprayDropped.Inc();
        continue;
      }
      sprayQueue_.push_back(SprayFailure{pwid, account});
    }
  }
  sprayCv_.notify_one();
}

std::string Fleet::sprayName(uint64_t pwid) {
  const size_t slot = static_cast<size_t>(pwid & (kNameCache - 1));
  {
    std::lock_guard lock(nameCacheMu_);
    if (nameCache_.empty()) nameCache_.resize(kNameCache);
    if (nameCache_[slot].first == pwid && !nameCache_[slot].second.empty()) return nameCache_[slot].second;
  }
  std::string name = names_->Password(pwid);
  std::lock_guard lock(nameCacheMu_);
  nameCache_[slot] = {pwid, name};
  return name;
}

int64_t Fleet::SprayMarkedUntil(uint64_t pwid, int64_t t) {
  if (sprayMarkCount_.load(std::memory_order_acquire) == 0 || pwid == 0 || !SharesSpray()) return 0;
  const std::string name = sprayName(pwid);
  if (name.empty()) return 0;
  std::lock_guard lock(sprayMarksMu_);
  auto it = sprayMarks_.find(name);
  return it != sprayMarks_.end() && it->second >= t ? it->second : 0;
}

bool Fleet::markShared(const std::string& name, int64_t until, int64_t t) {
  std::lock_guard lock(sprayMarksMu_);
  auto [it, added] = sprayMarks_.try_emplace(name, until);
  const bool fresh = added || it->second < t;
  it->second = std::max(it->second, until);
  if (sprayMarks_.size() > kMaxSprayMarks) {
    std::erase_if(sprayMarks_, [&](const auto& e) { return e.second < t; });
    // Then the marks that end soonest: those least worth keeping.
    while (sprayMarks_.size() > kMaxSprayMarks) {
      sprayMarks_.erase(std::min_element(sprayMarks_.begin(), sprayMarks_.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }
  sprayMarkCount_.store(sprayMarks_.size(), std::memory_order_release);
  return fresh;
}

void Fleet::sweepSprayMarks(int64_t t) {
  std::lock_guard lock(sprayMarksMu_);
  std::erase_if(sprayMarks_, [&](const auto& e) { return e.second < t; });
  sprayMarkCount_.store(sprayMarks_.size(), std::memory_order_release);
}

void Fleet::takeSprayed(const LockMessage& m) {
  if (!SharesSpray()) return;
  const int64_t t = now();
  if (m.end > t + kMaxMarkSeconds) {
    counters_.rejected.fetch_add(1, std::memory_order_relaxed);
    metrics::Agent().fleetRejected.Inc();
    return;
  }
  // Only what this host's own rule would mark: a count below its threshold (a host
  // running a laxer rule) marks nothing here.
  if (m.accounts < rules_.sprayAccounts) {
    counters_.refused.fetch_add(1, std::memory_order_relaxed);
    metrics::Agent().fleetRefused.Inc();
    return;
  }
  // No longer than this host's own rule marks, from the mark's start (never later than
  // its receipt): the same message sent again gains nothing.
  const int64_t until = std::min(m.end, std::min(m.start, t) + rules_.sprayLockSeconds);
  if (until < t) return;
  const bool fresh = markShared(m.subject, until, t);
  counters_.sprayMarksReceived.fetch_add(1, std::memory_order_relaxed);
  metrics::Agent().fleetSprayReceived.Inc();
  if (fresh) {
    // The count only: neither the identifier nor its fleet name goes to the log.
    log::With("origin", m.origin)
        .With("accounts", m.accounts)
        .Info("fleet: a password was marked as sprayed by host {}: it failed on {} accounts across the fleet",
              m.origin, m.accounts);
  }
}

Status Fleet::publishSprayed(RedisConn& conn, const std::string& name, int64_t accounts, int64_t t) {
  LockMessage m;
  m.sprayed = true;
  m.subject = name;
  m.start = t;
  m.end = t + rules_.sprayLockSeconds;
  m.origin = hostName_;
  m.instance = instance_;
  m.reason = "SPRAY";
  m.accounts = accounts;
  const std::string value = Seal(m, cfg_.Key, cfg_.Name);
  // The key lets a host that connects later learn of the mark; it lasts as the mark does.
  if (auto st = conn.Append(
          {"SET", SprayedKey(cfg_.Name, name), value, "EX", std::to_string(rules_.sprayLockSeconds)});
      !st) {
    return st;
  }
  if (auto st = conn.Append({"PUBLISH", Channel(cfg_.Name), value}); !st) return st;
  for (int i = 0; i < 2; ++i) {
    auto r = conn.Read(options_.ioTimeout);
    if (!r) return Fail(r.error());
    if (auto err = ReplyError(**r)) return Fail(*err);
  }
  counters_.sprayMarksPublished.fetch_add(1, std::memory_order_relaxed);
  metrics::Agent().fleetSprayPublished.Inc();
  return Ok();
}

Status Fleet::sendSpray(RedisConn& conn, const std::vector<SprayFailure>& batch) {
  // The batch by password, each account named once.
  std::unordered_map<uint64_t, std::vector<uint64_t>> byPassword;
  for (const SprayFailure& f : batch) byPassword[f.pwid].push_back(f.account);
  struct Count {
    std::string name;
    std::vector<std::string> accounts;
  };
  std::vector<Count> counts;
  counts.reserve(byPassword.size());
  for (auto& [pwid, accounts] : byPassword) {
    std::sort(accounts.begin(), accounts.end());
    accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
    Count c{sprayName(pwid), {}};
    if (c.name.empty()) continue;
    for (uint64_t a : accounts) {
      std::string n = names_->Account(a);
      if (!n.empty()) c.accounts.push_back(std::move(n));
    }
    if (!c.accounts.empty()) counts.push_back(std::move(c));
  }
  const int64_t t = now();
  const int64_t quarter = std::max<int64_t>(1, rules_.sprayWindowSeconds / 4);
  const int64_t q = t / quarter;
  // A quarter's key is written only during it and read for three more quarters.
  const std::string ttl = std::to_string(rules_.sprayWindowSeconds + quarter);
  for (const Count& c : counts) {
    const std::string key = SprayCountKey(cfg_.Name, c.name, q);
    std::vector<std::string_view> add{"PFADD", key};
    for (const std::string& a : c.accounts) add.push_back(a);
    if (auto st = conn.Append(add); !st) return st;
    if (auto st = conn.Append({"EXPIRE", key, ttl}); !st) return st;
    std::vector<std::string> keys;
    for (int64_t i = 0; i < 4; ++i) keys.push_back(SprayCountKey(cfg_.Name, c.name, q - i));
    if (auto st = conn.Append({"PFCOUNT", keys[0], keys[1], keys[2], keys[3]}); !st) return st;
  }
  std::vector<std::pair<const Count*, int64_t>> reached;
  for (const Count& c : counts) {
    for (int i = 0; i < 3; ++i) {
      auto r = conn.Read(options_.ioTimeout);
      if (!r) return Fail(r.error());
      if (auto err = ReplyError(**r)) return Fail(*err);
      if (i == 2) {
        if ((*r)->type != REDIS_REPLY_INTEGER) return Fail(Error("pfcount: unexpected reply"));
        if ((*r)->integer >= rules_.sprayAccounts) reached.emplace_back(&c, (*r)->integer);
      }
    }
  }
  for (auto [c, accounts] : reached) {
    // Marked here at once: this host's own message is no news to it.
    if (markShared(c->name, t + rules_.sprayLockSeconds, t)) {
      log::With("accounts", accounts)
          .Info("fleet: a password was marked as sprayed: it failed on {} accounts across the fleet",
                accounts);
    }
    auto last = lastPublished_.find(c->name);
    if (last != lastPublished_.end() && last->second > t - kRepublishSeconds) continue;
    if (auto st = publishSprayed(conn, c->name, accounts, t); !st) return st;
    if (lastPublished_.size() >= kMaxSprayMarks) {
      std::erase_if(lastPublished_, [&](const auto& e) { return e.second <= t - kRepublishSeconds; });
      if (lastPublished_.size() >= kMaxSprayMarks) lastPublished_.clear();
    }
    lastPublished_[c->name] = t;
  }
  counters_.spraySent.fetch_add(batch.size(), std::memory_order_relaxed);
  metrics::Agent().fleetSpraySent.Inc(batch.size());
  return Ok();
}

void Fleet::sprayLoop() {
  std::unique_ptr<RedisConn> conn;
  std::chrono::milliseconds delay = kFirstBackoff;
  std::vector<SprayFailure> batch;
  for (;;) {
    if (batch.empty()) {
      std::unique_lock lock(sprayQueueMu_);
      sprayCv_.wait(lock, [this] { return stop_.Stopped() || !sprayQueue_.empty(); });
      if (stop_.Stopped()) return;
      const size_t n = std::min(kSprayBatch, sprayQueue_.size());
      batch.assign(sprayQueue_.begin(), sprayQueue_.begin() + static_cast<std::ptrdiff_t>(n));
      sprayQueue_.erase(sprayQueue_.begin(), sprayQueue_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (!conn) {
      auto dialed = RedisConn::Dial(cfg_, options_.ioTimeout, wakeFd_.Get());
      if (!dialed) {
        warn("spray counts: connect", dialed.error());
        if (!backOff(delay)) return;
        continue;
      }
      conn = std::move(*dialed);
      delay = kFirstBackoff;
    }
    if (auto st = sendSpray(*conn, batch); !st) {
      // Sent again on a new connection: adding an account twice counts it once.
      conn.reset();
      countOversized(st.error());
      if (stop_.Stopped()) return;
      warn("spray counts", st.error());
      if (!backOff(delay)) return;
      continue;
    }
    batch.clear();
  }
}

}  // namespace zlk::fleet
