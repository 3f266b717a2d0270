// Lock sharing across hosts through Redis. Locks that start here are queued (bounded; a
// full queue drops and counts) and written by a publisher task as one key per lock, with
// an expiry of what is left of it, plus a message on the fleet's channel. A subscriber task
// listens on that channel and, after each connect, loads every shared lock with SCAN into
// the LockTable that the store consults on the login path. Neither task is ever waited on
// by a login; both reconnect with back-off, warn at most once a minute, and keep the locks
// already known while Redis is away.
// Redis is no authority: every message is signed with the fleet key, and one that is not,
// or that asks for a lock this host would never set (a subject that is not an address, an
// address its rules never lock), is dropped and counted. A shared lock lasts here at most
// as long as this host's own rule of its kind locks, from its start.
// With a spray key (fleet_spray_key_file) and the spray rule on, hosts share the spray
// counts too: the local counter's failures with a password seen on several accounts are
// queued (bounded, like the locks) and a third task adds their accounts to a HyperLogLog
// per password in Redis and reads back the count; a count that reaches the rule's
// threshold marks the password here and, through a signed message, on every host. What
// Redis holds names passwords and accounts under the spray key only (SprayNames).
// Thread-safety: LockStarted, SprayFailed, SprayMarkedUntil, Table and the counters are
// safe from any thread; Start and Stop run on the agent's main task. Stop returns within
// about one I/O time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "config/config.hpp"
#include "fleet/lock_table.hpp"
#include "fleet/message.hpp"
#include "fleet/redis.hpp"
#include "fleet/spray_names.hpp"
#include "store/lookups.hpp"

namespace zlk::fleet {

// The longest lock this host's own rules set, in seconds (an escalated one included); 0
// for a rule that is off (its kind of shared lock is then not taken either).
struct LocalRules {
  int64_t ipLockSeconds = 0;
  int64_t accountLockSeconds = 0;
  int64_t netLockSeconds = 0;
  // The spray rule: the distinct accounts that mark a password (0: off), the window they
  // are counted in and how long a mark lasts after the password's last failure.
  int sprayAccounts = 0;
  int64_t sprayWindowSeconds = 0;
  int64_t sprayLockSeconds = 0;
};
LocalRules LocalRulesOf(const config::Config& cfg);

struct FleetOptions {
  Clock* clock = nullptr;  // nullptr: CurrentClock()
  size_t queueCapacity = 10000;
  size_t sprayQueueCapacity = 10000;  // failures waiting for the shared spray count
  size_t tableBytes = kDefaultTableBytes;
  // Bound of a connect and of one reply; also how long Stop may wait for a task.
  std::chrono::milliseconds ioTimeout{1000};
  std::string hostName;  // empty: this host's name
};

struct FleetCounters {
  std::atomic<uint64_t> published{0};     // messages written to Redis
  std::atomic<uint64_t> dropped{0};       // messages lost to a full queue
  std::atomic<uint64_t> received{0};      // locks of other hosts taken into the table
  std::atomic<uint64_t> unlocked{0};      // unlocks of other hosts taken
  std::atomic<uint64_t> rejected{0};      // messages or keys that did not decode
  std::atomic<uint64_t> unsigned_{0};     // messages without a MAC
  std::atomic<uint64_t> badSignature{0};  // messages with a MAC of another key
  std::atomic<uint64_t> refused{0};       // locks this host never sets
  std::atomic<uint64_t> oversized{0};     // connections dropped for a reply past its bound
  std::atomic<bool> connected{false};     // the subscriber is connected and loaded
  // Shared spray counts: failures added to them, failures lost to a full queue, marks
  // published (a count that reached the threshold), marks of other hosts taken.
  std::atomic<uint64_t> spraySent{0};
  std::atomic<uint64_t> sprayDropped{0};
  std::atomic<uint64_t> sprayMarksPublished{0};
  std::atomic<uint64_t> sprayMarksReceived{0};
};

// The most passwords marked by the fleet's count that a host keeps at once.
inline constexpr size_t kMaxSprayMarks = 4096;

class Fleet final : public store::LockObserver {
 public:
  Fleet(config::FleetConfig cfg, LocalRules rules, FleetOptions options = {});
  ~Fleet() override;
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  Status Start();
  void Stop();

  void LockStarted(store::LockKind kind, std::string_view subject, int64_t lockEnd) override;
  // The operator's unlock: ends the shared lock of `subject` here and, through a signed
  // message, on every host and in Redis, so that no reload brings it back. Returns the
  // lock of another host that was in force here, if any. Nothing for a kind not shared.
  std::optional<LockTable::Entry> Unlock(store::LockKind kind, std::string_view subject);

  // Whether spray counts are shared: a spray key, and the spray rule on here.
  bool SharesSpray() const { return names_.has_value(); }
  // A failure with the password of local identifier `pwid` brought `accounts` (hashes as
  // the spray counter gives them) to its count: queued for the shared count. A full
  // queue drops and counts. Never waits on Redis.
  void SprayFailed(uint64_t pwid, std::span<const uint64_t> accounts);
  // The end of the fleet's mark of `pwid` in force at `now`, or 0. While no mark is held
  // this is one atomic load; once one is, a keyed hash of the identifier (cached per
  // identifier) and one probe.
  int64_t SprayMarkedUntil(uint64_t pwid, int64_t now);
  // Marks of the fleet's count held now (some may have ended since the last sweep).
  size_t SprayMarks() const { return sprayMarkCount_.load(std::memory_order_relaxed); }

  LockTable& Table() { return table_; }
  const FleetCounters& Counters() const { return counters_; }
  const std::string& Instance() const { return instance_; }

 private:
  bool shares(store::LockKind kind) const;
  int64_t ruleSeconds(store::LockKind kind) const;
  void enqueue(LockMessage m);
  void countOversized(const Error& err);
  void publishLoop();
  Status publish(RedisConn& conn, const LockMessage& m);
  void subscribeLoop();
  Status subscribeSession();
  Status loadTable(RedisConn& conn);
  void take(std::string_view text, std::string_view key);
  struct SprayFailure {
    uint64_t pwid = 0;
    uint64_t account = 0;
  };
  void sprayLoop();
  Status sendSpray(RedisConn& conn, const std::vector<SprayFailure>& batch);
  Status publishSprayed(RedisConn& conn, const std::string& name, int64_t accounts, int64_t t);
  void takeSprayed(const LockMessage& m);
  bool markShared(const std::string& name, int64_t until, int64_t t);
  void sweepSprayMarks(int64_t t);
  std::string sprayName(uint64_t pwid);
  void warn(std::string_view what, const Error& err);
  bool backOff(std::chrono::milliseconds& delay);
  int64_t now() const;

  const config::FleetConfig cfg_;
  const LocalRules rules_;
  const FleetOptions options_;
  Clock& clock_;
  const std::string instance_;
  const std::string hostName_;
  LockTable table_;
  FleetCounters counters_;

  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<LockMessage> queue_;  // guarded by queueMu_
  bool stopping_ = false;          // guarded by queueMu_

  std::mutex warnMu_;
  TimePoint lastWarn_{};     // guarded by warnMu_
  uint64_t suppressed_ = 0;  // guarded by warnMu_

  const std::optional<SprayNames> names_;  // set when spray counts are shared
  std::mutex sprayQueueMu_;
  std::condition_variable sprayCv_;
  std::deque<SprayFailure> sprayQueue_;  // guarded by sprayQueueMu_
  std::mutex sprayMarksMu_;
  std::unordered_map<std::string, int64_t> sprayMarks_;  // fleet name -> end, guarded by sprayMarksMu_
  std::atomic<size_t> sprayMarkCount_{0};                // sprayMarks_.size()
  std::mutex nameCacheMu_;
  std::vector<std::pair<uint64_t, std::string>> nameCache_;  // by identifier's low bits, guarded
  std::unordered_map<std::string, int64_t> lastPublished_;   // sprayer task only

  StopSignal stop_;  // wakes back-off waits
  OwnedFd wakeFd_;   // eventfd, readable once stopping: wakes waits on Redis sockets
  std::thread publisher_;
  std::thread subscriber_;
  std::thread sprayer_;
};

}  // namespace zlk::fleet
