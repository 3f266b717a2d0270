// The subscriber task of Fleet: subscribe first, then load every shared lock with SCAN,
// so that no lock set in between is missed; then take the channel's messages as they come.
#include <fmt/format.h>

#include <charconv>

#include "base/ip.hpp"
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
constexpr const char* kScanCount = "100";
// What a reply may take before it is complete. On the subscription: one message (a body
// of at most 4 KiB, its MAC, the channel's name and the framing) with room to spare. On
// the loading connection: a page of SCAN or MGET, 100 keys or values as asked (SCAN may
// give a few more), each at most a message.
constexpr ReplyLimits kSubscriptionLimits{8 * 1024, 8};
constexpr ReplyLimits kLoadLimits{1024 * 1024, 4096};
// The longest lock any host can set (9999999 minutes); a later end is not a lock of ours.
constexpr int64_t kMaxLockSeconds = int64_t{9999999} * 60;

// "2001:db8:1:2::/64": an address, its prefix length, and nothing but the form NetworkText
// writes (the host bits clear, no leading zeros).
bool isNetwork(std::string_view subject) {
  const size_t slash = subject.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::optional<IPAddr> ip = ParseIP(subject.substr(0, slash));
  const std::string_view digits = subject.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  if (!ip || ec != std::errc() || end != digits.data() + digits.size() || bits < 0 ||
      bits > (ip->Is4() ? 32 : 128)) {
    return false;
  }
  return NetworkText(*ip, bits) == subject;
}

std::string_view text(const redisReply& r) {
  return r.str ? std::string_view(r.str, r.len) : std::string_view();
}

}  // namespace

void Fleet::take(std::string_view value, std::string_view key) {
  auto m = Open(value, cfg_.Key, cfg_.Name);
  if (!m) {
    switch (OpenFailureOf(m.error())) {
      case OpenFailure::kUnsigned:
        counters_.unsigned_.fetch_add(1, std::memory_order_relaxed);
        metrics::Agent().fleetUnsigned.Inc();
        break;
      case OpenFailure::kBadSignature:
        counters_.badSignature.fetch_add(1, std::memory_order_relaxed);
        metrics::Agent().fleetBadSignature.Inc();
        break;
      case OpenFailure::kMalformed:
        counters_.rejected.fetch_add(1, std::memory_order_relaxed);
        metrics::Agent().fleetRejected.Inc();
        break;
    }
    log::WithError(m.error()).Debug("fleet: ignored a message: {}", m.error());
    return;
  }
  auto refuse = [this](std::atomic<uint64_t>& counter, metrics::Counter& metric) {
    counter.fetch_add(1, std::memory_order_relaxed);
    metric.Inc();
  };
  metrics::AgentMetrics& metric = metrics::Agent();
  // A key's value must name that key's own subject: one lock never stands for another.
  if (!key.empty() && key != KeyOf(cfg_.Name, *m)) {
    return refuse(counters_.rejected, metric.fleetRejected);
  }
  if (m->instance == instance_) return;
  if (m->sprayed) return takeSprayed(*m);
  if (!shares(m->kind)) return;
  const int64_t t = now();
  const int64_t rule = ruleSeconds(m->kind);
  if (m->unlock) {
    // Never dated later than now: an unlock keeps out only the locks started by then.
    const int64_t at = std::min(m->end, t);
    table_.End(m->kind, m->subject, at, at + rule, t);
    counters_.unlocked.fetch_add(1, std::memory_order_relaxed);
    metric.fleetUnlocked.Inc();
    log::With("origin", m->origin)
        .Debug("fleet: {} {} unlocked by host {}", KindName(m->kind), m->subject, m->origin);
    return;
  }
  // Only locks this host would set itself: of an address (never one its rules never
  // lock), or of a network in the one CIDR form its network rule writes.
  if ((m->kind == store::LockKind::kIP && (!ParseIP(m->subject) || IsNeverLockedIP(m->subject))) ||
      (m->kind == store::LockKind::kNet && !isNetwork(m->subject))) {
    log::With("origin", m->origin).Debug("fleet: refused a lock of {} from host {}", m->subject, m->origin);
    return refuse(counters_.refused, metric.fleetRefused);
  }
  if (m->end > t + kMaxLockSeconds) return refuse(counters_.rejected, metric.fleetRejected);
  // A rule that is off here ignores shared locks of its kind: nothing to keep.
  if (rule == 0) return;
  // No longer than this host's rule would lock, counted from the lock's start (never
  // later than its receipt), so that the same message sent again gains nothing.
  m->end = std::min(m->end, std::min(m->start, t) + rule);
  switch (table_.Put(*m, t)) {
    case LockTable::PutResult::kAdded:
    case LockTable::PutResult::kUpdated:
      counters_.received.fetch_add(1, std::memory_order_relaxed);
      metric.fleetReceived.Inc();
      log::With("origin", m->origin)
          .With("lock_end", m->end)
          .Debug("fleet: {} {} locked by host {}", KindName(m->kind), m->subject, m->origin);
      break;
    case LockTable::PutResult::kRefused:
    case LockTable::PutResult::kKept:
    case LockTable::PutResult::kEnded: break;
  }
}

Status Fleet::loadTable(RedisConn& conn) {
  std::vector<std::string> patterns;
  for (store::LockKind kind : {store::LockKind::kIP, store::LockKind::kNet, store::LockKind::kAccount}) {
    if (shares(kind)) patterns.push_back(LockKeyPattern(cfg_.Name, kind));
  }
  if (SharesSpray()) patterns.push_back(SprayedKeyPattern(cfg_.Name));
  for (const std::string& pattern : patterns) {
    std::string cursor = "0";
    do {
      if (stop_.Stopped()) return Fail(Error("redis: stopping"));
      auto r = conn.Command({"SCAN", cursor, "MATCH", pattern, "COUNT", kScanCount}, options_.ioTimeout);
      if (!r) return Fail(Error::Wrap("scan", r.error()));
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
      if (!values) return Fail(Error::Wrap("mget", values.error()));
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
  auto sub = RedisConn::Dial(cfg_, options_.ioTimeout, wakeFd_.Get(), kSubscriptionLimits);
  if (!sub) return Fail(Error::Wrap("connect", sub.error()));
  const std::string channel = Channel(cfg_.Name);
  if (auto r = (*sub)->Command({"SUBSCRIBE", channel}, options_.ioTimeout); !r) {
    return Fail(Error::Wrap("subscribe", r.error()));
  }
  {
    // A connection of its own: a subscribed one may only (un)subscribe and ping.
    auto query = RedisConn::Dial(cfg_, options_.ioTimeout, wakeFd_.Get(), kLoadLimits);
    if (!query) return Fail(Error::Wrap("connect", query.error()));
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
      sweepSprayMarks(UnixSeconds(t));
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
    if (!st) countOversized(st.error());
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
