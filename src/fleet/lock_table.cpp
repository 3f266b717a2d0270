#include "fleet/lock_table.hpp"

#include <mutex>

#include "metrics/metrics.hpp"

namespace zlk::fleet {

namespace {

// glibc's malloc: a chunk is the request plus an 8-byte header, rounded up to 16, and
// never under 32.
size_t chunk(size_t request) {
  return std::max<size_t>(32, (request + 8 + 15) / 16 * 16);
}

// A std::string keeps up to 15 characters in itself; a longer one owns a chunk.
size_t heapString(size_t len) {
  return len > 15 ? chunk(len + 1) : 0;
}

bool inForce(const LockTable::Entry& e, int64_t now) {
  return e.unlockedAt == 0 && e.end >= now;
}

}  // namespace

size_t LockTable::EntryBytes(size_t subject, size_t origin, size_t reason) {
  // The map's node: the next pointer, the key and entry, the cached hash.
  constexpr size_t node = sizeof(void*) + sizeof(std::pair<const std::string, Entry>) + sizeof(size_t);
  // The set's node: colour, parent, left, right, then the tuple.
  constexpr size_t orderNode = 4 * sizeof(void*) + sizeof(Order::value_type);
  // A bucket pointer per entry at the map's greatest load, once more after a rehash.
  constexpr size_t buckets = 2 * sizeof(void*);
  return chunk(node) + chunk(orderNode) + buckets + heapString(subject) + heapString(origin) +
         heapString(reason);
}

bool LockTable::Locked(store::LockKind kind, std::string_view subject, int64_t now) {
  std::shared_lock lock(mu_);
  const Map& map = mapOf(kind);
  auto it = map.find(subject);
  if (it == map.end() || !inForce(it->second, now)) return false;
  hits_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::optional<LockTable::Entry> LockTable::Find(store::LockKind kind, std::string_view subject, int64_t now) {
  std::shared_lock lock(mu_);
  const Map& map = mapOf(kind);
  auto it = map.find(subject);
  if (it == map.end() || !inForce(it->second, now)) return std::nullopt;
  return it->second;
}

void LockTable::eraseLocked(store::LockKind kind, Map::iterator it) {
  const Entry& e = it->second;
  order_.erase({e.end, kind, std::string_view(it->first)});
  bytes_ -= EntryBytes(it->first.size(), e.origin.size(), e.reason.size());
  mapOf(kind).erase(it);
}

bool LockTable::insertLocked(store::LockKind kind, std::string_view subject, Entry e, int64_t now) {
  const size_t cost = EntryBytes(subject.size(), e.origin.size(), e.reason.size());
  auto refuse = [this] {
    refused_.fetch_add(1, std::memory_order_relaxed);
    metrics::Agent().fleetTableRefused.Inc();
    return false;
  };
  if (cost > budget_) return refuse();
  if (bytes_ + cost > budget_) sweepLocked(now);
  // Room is made from the locks that end before this one, soonest first.
  while (bytes_ + cost > budget_ && !order_.empty() && std::get<0>(*order_.begin()) < e.end) {
    const auto [end, k, s] = *order_.begin();
    Map& m = mapOf(k);
    eraseLocked(k, m.find(s));
    evicted_.fetch_add(1, std::memory_order_relaxed);
    metrics::Agent().fleetTableEvicted.Inc();
  }
  if (bytes_ + cost > budget_) return refuse();
  const int64_t end = e.end;
  auto [it, added] = mapOf(kind).emplace(std::string(subject), std::move(e));
  (void)added;  // callers erase an entry of the subject first
  order_.insert({end, kind, std::string_view(it->first)});
  bytes_ += cost;
  return true;
}

LockTable::PutResult LockTable::Put(const LockMessage& m, int64_t now) {
  if (m.end < now) return PutResult::kEnded;
  std::unique_lock lock(mu_);
  Map& map = mapOf(m.kind);
  PutResult done = PutResult::kAdded;
  if (auto it = map.find(std::string_view(m.subject)); it != map.end()) {
    const Entry& old = it->second;
    if (old.unlockedAt != 0 ? m.start <= old.unlockedAt : old.end >= m.end) return PutResult::kKept;
    eraseLocked(m.kind, it);
    done = PutResult::kUpdated;
  }
  if (!insertLocked(m.kind, m.subject, Entry{m.start, m.end, m.origin, m.reason, 0}, now)) {
    return PutResult::kRefused;
  }
  return done;
}

std::optional<LockTable::Entry> LockTable::End(store::LockKind kind, std::string_view subject, int64_t at,
                                               int64_t until, int64_t now) {
  std::unique_lock lock(mu_);
  Map& map = mapOf(kind);
  std::optional<Entry> was;
  if (auto it = map.find(subject); it != map.end()) {
    const Entry& old = it->second;
    // A lock that started after the unlock is a new one; a later unlock already covers this.
    if (old.unlockedAt == 0 ? old.start > at : old.unlockedAt >= at) return std::nullopt;
    if (inForce(old, now)) was = old;
    eraseLocked(kind, it);
  }
  if (until >= now) insertLocked(kind, subject, Entry{0, until, "", "", at}, now);
  return was;
}

size_t LockTable::sweepLocked(int64_t now) {
  size_t n = 0;
  while (!order_.empty() && std::get<0>(*order_.begin()) < now) {
    const auto [end, k, s] = *order_.begin();
    Map& m = mapOf(k);
    eraseLocked(k, m.find(s));
    ++n;
  }
  return n;
}

size_t LockTable::Sweep(int64_t now) {
  std::unique_lock lock(mu_);
  return sweepLocked(now);
}

std::vector<LockTable::Listed> LockTable::InForce(int64_t now) {
  std::vector<Listed> out;
  std::shared_lock lock(mu_);
  for (store::LockKind kind : {store::LockKind::kAccount, store::LockKind::kIP, store::LockKind::kNet}) {
    for (const auto& [subject, entry] : mapOf(kind)) {
      if (inForce(entry, now)) out.push_back(Listed{kind, subject, entry});
    }
  }
  return out;
}

size_t LockTable::Size() {
  std::shared_lock lock(mu_);
  return ip_.size() + net_.size() + account_.size();
}

size_t LockTable::Bytes() {
  std::shared_lock lock(mu_);
  return bytes_;
}

}  // namespace zlk::fleet
