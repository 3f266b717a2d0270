// The blocklist checker the authentication decision asks. With a cache it answers from
// recent verdicts: a fresh verdict as it is; a stale one as it is while one background task
// checks again (stale-while-revalidate); a failed check's error once, then "not listed"
// without error. Without a cache every Check is a DNS check.
// Refreshes run on the checker's own small worker pool, so a burst of them reuses a few
// threads instead of starting one each, and Check never waits for one: at most one runs
// per cached entry (its `refreshing` flag), and at most kRefreshWorkers at once. Entries that
// many addresses filled together go stale together, so a host under attack from thousands
// of addresses would otherwise start a thread for each of them at the same moment; a
// refresh the pool has no worker for is skipped, its stale entry served, and the next
// request for the address asks again.
// Thread-safety: Check may run on any number of threads at once. The cache does its own
// locking; an entry is never changed after it is stored except through its two atomic
// flags; the pool and the wait group do their own locking.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "net/worker_pool.hpp"
#include "rbl/arc_cache.hpp"

namespace zlk::rbl {

// listed, and an informational error: callers count it and decide on `listed` alone.
struct CheckResult {
  bool listed = false;
  std::optional<Error> err;
};

class RBL {
 public:
  virtual ~RBL() = default;
  virtual CheckResult Check(const std::string& ip) = 0;
  // For the operator: what the cache holds for `ip`, read without a lookup and without
  // changing the cache.
  virtual std::string CachedText(const std::string& ip) {
    (void)ip;
    return "no cache";
  }
};

struct RBLConfig {
  std::string ResolverAddr;             // DNS server, host:port
  std::vector<std::string> RBLServers;  // zones, in order
  Duration RequestTimeout{};            // one whole check
  int64_t CacheSize = 0;                // entries; 0 or less: no cache
  Duration CacheInRBLTimeout{};         // upper bound of a TTL-derived fresh time; 0 or less: no cache
  Duration CacheNotInRBLTimeout{};      // fresh time of "not listed" without TTL
  Duration CacheErrorTimeout{};         // fresh time of an error, and of a verdict whose refresh failed
  Duration CacheMinTimeout{};           // lower bound of a TTL-derived fresh time
  Duration CacheStaleTimeout{};         // how long an entry is served after its fresh time
  std::function<void(const Error&)> OnRefreshError;  // told about every failed refresh
};

// One cached verdict. Only the two flags change after the entry is stored.
struct rblEntry {
  bool listed = false;
  std::string zone;                  // the zone that lists it
  std::optional<Error> err;          // set only when the check failed
  std::atomic<bool> errOnce{false};  // set by whoever hands err out (or decides nobody will)
  TimePoint freshUntil;
  TimePoint staleUntil;  // the entry's end in the cache
  std::atomic<bool> refreshing{false};
};

class Checker final : public RBL {
 public:
  Checker(RBLConfig cfg, Clock& clock);
  // Waits for background refreshes still running.
  ~Checker() override;

  CheckResult Check(const std::string& ip) override;
  std::string CachedText(const std::string& ip) override;

  const RBLConfig& Config() const { return cfg_; }
  bool HasCache() const { return cache_ != nullptr; }
  // Waits until every background refresh started so far has ended.
  void WaitForRefreshes();

 private:
  using Cache = ArcCache<std::shared_ptr<rblEntry>>;
  static constexpr size_t kRefreshWorkers = 4;
  std::shared_ptr<rblEntry> fetch(const std::string& ip);
  void refresh(const std::string& ip, const std::shared_ptr<rblEntry>& served);
  void startRefresh(const std::string& ip, std::shared_ptr<rblEntry> served);

  const RBLConfig cfg_;
  Clock& clock_;
  std::unique_ptr<Cache> cache_;
  WaitGroup refreshes_;   // refreshes handed to the pool and not yet ended
  net::WorkerPool pool_;  // last: shut down before the parts its tasks use
};

// The checker of these settings. A cache is built only when CacheSize and
// CacheInRBLTimeout are both above 0; then CacheNotInRBLTimeout, CacheErrorTimeout and
// CacheMinTimeout of 0 or less become 60 seconds.
std::unique_ptr<Checker> NewRBL(RBLConfig cfg, Clock& clock = CurrentClock());

}  // namespace zlk::rbl
