// The in-memory table of locks that other hosts shared: what the login path consults, so a
// fleet lock costs one hash look-up and never a network call. Bounded by bytes: each entry
// is charged what it takes on the heap (its hash node, its strings, its place in the
// order by end), and a new lock that finds no room first drops the locks that have ended,
// then evicts those that end soonest; a lock that would itself end before every lock held
// is refused. Both are counted. An unlock leaves a marker that ends the subject's locks
// started by then, so that the same lock sent again does not come back.
// Thread-safety: all operations are safe from any thread; one readers-writer lock guards
// the maps, shared by look-ups.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "fleet/message.hpp"
#include "store/lookups.hpp"

namespace zlk::fleet {

// 32 MiB: about 140,000 locks of IPv4 addresses from hosts with short names, and 29,000
// locks with the longest subject and origin a message may carry. See docs/fleet.md.
inline constexpr size_t kDefaultTableBytes = size_t{32} << 20;

class LockTable final : public store::SharedLocks {
 public:
  explicit LockTable(size_t budgetBytes = kDefaultTableBytes) : budget_(budgetBytes) {}

  struct Entry {
    int64_t start = 0;
    int64_t end = 0;
    std::string origin;
    std::string reason;
    int64_t unlockedAt = 0;  // not 0: a marker of an unlock at that moment, no lock
  };
  enum class PutResult { kAdded, kUpdated, kKept, kEnded, kRefused };

  // In force at `now` (an entry ending exactly now still counts, as a local lock does).
  bool Locked(store::LockKind kind, std::string_view subject, int64_t now) override;
  // Adds or extends the lock of `m`; a later end wins over an earlier one. A lock that
  // started by an unlock of its subject is kept out.
  PutResult Put(const LockMessage& m, int64_t now);
  std::optional<Entry> Find(store::LockKind kind, std::string_view subject, int64_t now);
  // Ends the locks of `subject` that started by `at`, and keeps them out until `until`
  // (as long as such a lock may last here). Returns the lock that was in force at `now`.
  std::optional<Entry> End(store::LockKind kind, std::string_view subject, int64_t at, int64_t until,
                           int64_t now);
  struct Listed {
    store::LockKind kind;
    std::string subject;
    Entry entry;
  };
  // The locks in force at `now`, for the operator's list.
  std::vector<Listed> InForce(int64_t now);
  // Drops entries that ended before `now`; returns how many.
  size_t Sweep(int64_t now);
  size_t Size();   // entries, markers of unlocks included
  size_t Bytes();  // what the entries are charged
  uint64_t Hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t Evicted() const { return evicted_.load(std::memory_order_relaxed); }
  uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }

  // What one entry is charged, from the lengths of its strings.
  static size_t EntryBytes(size_t subject, size_t origin, size_t reason);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;
  // (end, kind, subject): the subject views the map's own key, which a node keeps.
  using Order = std::set<std::tuple<int64_t, store::LockKind, std::string_view>>;
  Map& mapOf(store::LockKind kind) {
    return kind == store::LockKind::kIP ? ip_ : kind == store::LockKind::kNet ? net_ : account_;
  }
  // Inserts under the budget; false (and nothing changed) when refused.
  bool insertLocked(store::LockKind kind, std::string_view subject, Entry e, int64_t now);
  void eraseLocked(store::LockKind kind, Map::iterator it);
  size_t sweepLocked(int64_t now);

  const size_t budget_;
  std::shared_mutex mu_;
  Map ip_;            // guarded by mu_
  Map net_;           // guarded by mu_
  Map account_;       // guarded by mu_
  Order order_;       // guarded by mu_
  size_t bytes_ = 0;  // guarded by mu_
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> evicted_{0};
  std::atomic<uint64_t> refused_{0};
};

}  // namespace zlk::fleet
