// The in-memory table of locks that other hosts shared: what the login path consults, so a
// fleet lock costs one hash look-up and never a network call. Bounded: when full, ended
// entries are swept (at most once a second) and a new lock that still finds no room is
// refused and counted; locks already known are kept, since they end on their own.
// Thread-safety: all operations are safe from any thread; one readers-writer lock guards
// both maps, shared by look-ups.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fleet/message.hpp"
#include "store/lookups.hpp"

namespace zlk::fleet {

// 100,000 locks in force at once is about 330 new locks a second across the fleet with
// five-minute locks, well beyond what one Redis channel is meant for; the table then holds
// some 15 MB, a bound a host can afford. See docs/fleet.md.
inline constexpr size_t kDefaultTableCapacity = 100000;

class LockTable final : public store::SharedLocks {
 public:
  explicit LockTable(size_t capacity = kDefaultTableCapacity) : capacity_(capacity) {}

  struct Entry {
    int64_t end = 0;
    std::string origin;
    std::string reason;
  };
  enum class PutResult { kAdded, kUpdated, kKept, kEnded, kFull };

  // In force at `now` (an entry ending exactly now still counts, as a local lock does).
  bool Locked(store::LockKind kind, std::string_view subject, int64_t now) override;
  // Adds or extends the lock of `m`; a later end wins over an earlier one.
  PutResult Put(const LockMessage& m, int64_t now);
  std::optional<Entry> Find(store::LockKind kind, std::string_view subject, int64_t now);
  // Drops the lock of `subject` on this host only (the operator's unlock); true when there
  // was one. Redis keeps its key: a later load of the table (after a reconnect) takes the
  // lock again while it lasts.
  bool Remove(store::LockKind kind, std::string_view subject);
  struct Listed {
    store::LockKind kind;
    std::string subject;
    Entry entry;
  };
  // The locks in force at `now`, for the operator's list.
  std::vector<Listed> InForce(int64_t now);
  // Drops entries that ended before `now`; returns how many.
  size_t Sweep(int64_t now);
  size_t Size();
  // Look-ups that found a lock in force.
  uint64_t Hits() const { return hits_.load(std::memory_order_relaxed); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;
  Map& mapOf(store::LockKind kind) {
    return kind == store::LockKind::kIP ? ip_ : kind == store::LockKind::kNet ? net_ : account_;
  }
  size_t sweepLocked(int64_t now);

  const size_t capacity_;
  std::shared_mutex mu_;
  Map ip_;                     // guarded by mu_
  Map net_;                    // guarded by mu_
  Map account_;                // guarded by mu_
  int64_t lastFullSweep_ = 0;  // guarded by mu_
  std::atomic<uint64_t> hits_{0};
};

}  // namespace zlk::fleet
