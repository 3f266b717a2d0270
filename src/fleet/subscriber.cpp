// The subscriber task of Fleet: subscribe first, then load every shared lock with SCAN,
// so that no lock set in between is missed; then take the channel's messages as they come.
#include <fmt/format.h>

#include "fleet/fleet.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"

namespace zlk::fleet {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstBackoff = 250ms;
// A quiet connection is probed with PING after this long and given up after twice as
// long: a server that vanished without closing the socket is noticed.
constexpr auto kProbeAfter = 30s;
// Ended entries are swept from the table this often.
constexpr auto kSweepEvery = 60s;
constexpr const char* kScanCount = "1000";
// The longest lock any host can set (9999999 minutes); a later end is not a lock of ours.
constexpr int64_t kMaxLockSeconds = int64_t{9999999} * 60;

std::string_view text(const redisReply& r) {
  return r.str ? std::string_view(r.str, r.len) : std::string_view();
}

}  // namespace

void Fleet::take(std::string_view value, std::string_view key) {
  auto m = Decode(value);
  if (!m) {
    counters_.rejected.fetch_add(1, std::memory_order_relaxed);
    log::WithError(m.error()).Debug("fleet: ignored a message: {}", m.error());
    return;
  }
  // A key's value must name that key's own subject: one lock never stands for another.
  if (!key.empty() && key != LockKey(cfg_.Name, m->kind, m->subject)) {
    counters_.rejected.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const int64_t t = now();
  if (m->end > t + kMaxLockSeconds) {
    counters_.rejected.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (m->instance == instance_ || !shares(m->kind)) return;
  switch (table_.Put(*m, t)) {
    case LockTable::PutResult::kAdded:
    case LockTable::PutResult::kUpdated:
      counters_.received.fetch_add(1, std::memory_order_relaxed);
      metrics::Agent().fleetReceived.Inc();
      log::With("origin", m->origin)
          .With("lock_end", m->end)
          .Debug("fleet: {} {} locked by host {}", KindName(m->kind), m->subject, m->origin);
      break;
    case LockTable::PutResult::kFull: counters_.tableFull.fetch_add(1, std::memory_order_relaxed); break;
    case LockTable::PutResult::kKept:
    case LockTable::PutResult::kEnded: break;
  }
}

Status Fleet::loadTable(RedisConn& conn) {
  for (store::LockKind kind : {store::LockKind::kIP, store::LockKind::kNet, store::LockKind::kAccount}) {
    if (!shares(kind)) continue;
    const std::string pattern = LockKeyPattern(cfg_.Name, kind);
    std::string cursor = "0";
    do {
      if (stop_.Stopped()) return Fail(Error("redis: stopping"));
      auto r = conn.Command({"SCAN", cursor, "MATCH", pattern, "COUNT", kScanCount}, options_.ioTimeout);
      if (!r) return Fail(Error::WrapText("scan", r.error()));
      const redisReply& page = **r;
      if (page.type != REDIS_REPLY_ARRAY || page.elements != 2 ||
          page.element[1]->type != REDIS_REPLY_ARRAY) {
        return Fail(Error("scan: unexpected reply"));
      }
      cursor = std::string(text(*page.element[0]));
      const redisReply& keys = *page.element[1];
      if (keys.elements == 0) continue;
      std::vector<std::string_view> argv{"MGET"};
      for (size_t i = 0; i < keys.elements; ++i) argv.push_back(text(*keys.element[i]));
      auto values = conn.Command(argv, options_.ioTimeout);
      if (!values) return Fail(Error::WrapText("mget", values.error()));
      const redisReply& got = **values;
      if (got.type != REDIS_REPLY_ARRAY || got.elements != keys.elements)
        return Fail(Error("mget: unexpected reply"));
      for (size_t i = 0; i < got.elements; ++i) {
        // A key that expired between SCAN and MGET reads as nil.
        if (got.element[i]->type == REDIS_REPLY_STRING) take(text(*got.element[i]), text(*keys.element[i]));
      }
    } while (cursor != "0");
  }
  return Ok();
}

Status Fleet::subscribeSession() {
  auto sub = RedisConn::Dial(cfg_, options_.ioTimeout, wakeFd_.Get());
  if (!sub) return Fail(Error::WrapText("connect", sub.error()));
  const std::string channel = Channel(cfg_.Name);
  if (auto r = (*sub)->Command({"SUBSCRIBE", channel}, options_.ioTimeout); !r) {
    return Fail(Error::WrapText("subscribe", r.error()));
  }
  {
    // A connection of its own: a subscribed one may only (un)subscribe and ping.
    auto query = RedisConn::Dial(cfg_, options_.ioTimeout, wakeFd_.Get());
    if (!query) return Fail(Error::WrapText("connect", query.error()));
    if (auto st = loadTable(**query); !st) return st;
  }
  metrics::Agent().fleetConnected.Set(1);
  if (!counters_.connected.exchange(true)) {
    log::With("locks", table_.Size())
        .Info("fleet: connected to redis {}, {} locks known", cfg_.Redis, table_.Size());
  }
  TimePoint lastData = clock_.Now();
  TimePoint lastSweep = lastData;
  bool probing = false;
  while (!stop_.Stopped()) {
    auto r = (*sub)->Read(options_.ioTimeout);
    const TimePoint t = clock_.Now();
    if (t - lastSweep >= kSweepEvery) {
      table_.Sweep(UnixSeconds(t));
      lastSweep = t;
    }
    if (!r) {
      if (!r.error().IsTimeout()) return Fail(r.error());
      if (t - lastData >= 2 * kProbeAfter) return Fail(Error::Timeout("redis: no answer to PING"));
      if (!probing && t - lastData >= kProbeAfter) {
        if (auto st = (*sub)->Append({"PING"}); !st) return st;
        probing = true;
      }
      continue;
    }
    lastData = t;
    probing = false;
    const redisReply& push = **r;
    if (push.type == REDIS_REPLY_ARRAY && push.elements == 3 && text(*push.element[0]) == "message" &&
        push.element[2]->type == REDIS_REPLY_STRING) {
      take(text(*push.element[2]), "");
    }
  }
  return Ok();
}

void Fleet::subscribeLoop() {
  std::chrono::milliseconds delay = kFirstBackoff;
  while (!stop_.Stopped()) {
    const TimePoint began = clock_.Now();
    auto st = subscribeSession();
    metrics::Agent().fleetConnected.Set(0);
    if (counters_.connected.exchange(false)) log::Info("fleet: disconnected from redis {}", cfg_.Redis);
    if (stop_.Stopped()) return;
    // A session that lasted starts the back-off anew.
    if (clock_.Now() - began > kProbeAfter) delay = kFirstBackoff;
    // The locks already known stay in the table until they end.
    warn("subscribe", st ? Error("redis closed the connection") : st.error());
    if (!backOff(delay)) return;
  }
}

}  // namespace zlk::fleet
