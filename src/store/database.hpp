// The lockout store: failed-attempt counters, time-limited locks and auto-whitelist marks
// per account, per client IP and per account/IP pair, one Record per key in LevelDB at
// <Database setting>/leveldb. A background task sweeps expired attempts and ended locks
// every 60 seconds of the injected clock.
// Thread-safety: CheckLock, WriteAttempts and RemoveSuccess are safe from any number of
// threads. Record locks (keyMu_, one of a fixed set per key) serialise the
// read-modify-writes of one record: WriteAttempts and RemoveSuccess hold the locks of the
// keys they touch, taken in index order, so writers of different records run at once and
// LevelDB merges their batches into one log write; a whole sweep pass and the operator's
// Remove hold every lock. An escalation record (EscalationKey) is written only together
// with its subject's record, under that record's lock. CheckLock takes only the handle lock (dbMu_, shared),
// which Close takes exclusively to release the LevelDB handle.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "base/trace.hpp"
#include "config/config.hpp"
#include "store/lock_status.hpp"
#include "store/lookups.hpp"
#include "store/record.hpp"

namespace leveldb {
class Cache;
class DB;
class Env;
class FilterPolicy;
class WriteBatch;
}  // namespace leveldb

namespace zlk::store {

// "database: closed"; IsErrClosed tells it apart from other errors.
Error ErrClosed();
bool IsErrClosed(const Error& err);

// The code of a LevelDB failure, carried as a detail of its Error.
struct StoreError {
  enum Code { kNotFound, kCorruption, kNotSupported, kInvalidArgument, kIOError, kClosed, kOther };
  Code code;
};

struct DatabaseOptions {
  // The LevelDB environment; nullptr for the real file system.
  leveldb::Env* env = nullptr;
  // The clock for every time rule and the sweep's wait; nullptr for CurrentClock().
  Clock* clock = nullptr;
  // Block cache size; 0 turns block caching off. Off by default: a block that misses is
  // read with pread from the kernel's page cache (a few microseconds),
  // the Bloom filters keep absent keys from reading any, and with records spread over
  // millions of keys a cache of a few megabytes hits too rarely to pay for its memory
  // ("check" at a million records costs the same with 4 MB and with none).
  size_t blockCacheBytes = 0;
  // Memtable size: the writes held in memory before they go to a table file. Under a run of
  // failed logins the cost of the store is in compactions, not in the writes: each table
  // written out from the memtable spans the whole key range, the lookups that pass through
  // it use up its allowance of seeks within moments, and LevelDB then merges it with every
  // table below, rewriting the whole store (about 10 MB at a million records) once per
  // memtable. So the memtable's size sets how often the store is rewritten. The cost in
  // memory: two memtables may be alive while one is written out (16 MB at worst, against
  // 2 x 2 MB and a 4 MB cache before), and the last one filled stays resident until it is
  // written out; the bench's resident size with a million records after its runs is the
  // check.
  size_t writeBufferBytes = 8 << 20;
};

// The store directory: the Database setting joined with "leveldb".
std::string DatabasePath(const config::Config& cfg);

class Database {
 public:
  ~Database();  // closes the store if Close was not called
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Attach the whitelists (nullptr: nobody is listed). Call before the store is shared.
  Database& WithUserWhitelist(std::shared_ptr<UserLookup> list);
  Database& WithUserIPWhitelist(std::shared_ptr<UserIPLookup> list);
  // Attach the fleet's view (nullptr: none). Call before the store is shared; both must
  // outlive every store operation that may call them.
  Database& WithLockObserver(LockObserver* observer);
  Database& WithSharedLocks(SharedLocks* shared);

  // The locks in force for a login of `user` from `ip` (either may be empty). With a
  // trace, each rule consulted is told to it as it is decided.
  Result<LockStatus> CheckLock(std::string_view ip, std::string_view user, Trace* trace = nullptr);
  // Counts one failed attempt named `attempt` against the account, the IP and the pair.
  Status WriteAttempts(std::string_view ip, std::string_view user, std::string_view attempt);
  // A successful login: clears the account and the pair unless the pair is
  // auto-whitelisted, and marks the pair auto-whitelisted.
  Status RemoveSuccess(std::string_view ip, std::string_view user);
  // Whether the pair's success mark is in force (the auto-whitelisted pair, or its network
  // under USER_IP_LOCK_AUTOWHITELIST_PREFIX6): a place the account is known to log in from.
  Result<bool> Familiar(std::string_view ip, std::string_view user);
  // Locks `ip` now, as the IP rule locks it when its attempts are reached (its timeout,
  // escalated when escalation is on, told to the lock observer), for at least `atLeast`
  // seconds. False when the rule is off, the address is never locked, or a lock is already
  // in force.
  Result<bool> LockIP(std::string_view ip, std::string_view rule, int64_t atLeast = 0);
  // Operator tools. Scan calls `visit` with each key and its record, in key order, from a
  // snapshot (writers go on meanwhile) until it returns false; records that do not decode
  // are passed over. Remove deletes, in one batch under every record lock, the records at
  // `keys` and those whose key `also` accepts (when given; the keys are picked from a
  // snapshot before the locks are taken), and returns the keys of the records that were there.
  Status Scan(const std::function<bool(std::string_view key, const Record& record)>& visit);
  Result<std::vector<std::string>> Remove(const std::vector<std::string>& keys,
                                          const std::function<bool(std::string_view key)>& also = nullptr);
  // The bytes of the store's files on disk.
  uint64_t SizeOnDisk() const;

  // Stops the sweep and closes the store. A second call returns no error.
  Status Close();

  // Test entry points: one sweep pass as the task runs it, the number of passes the task
  // has completed, a record read, and a raw value stored under a key.
  Status SweepForTest() { return expireOld(); }
  uint64_t SweepCountForTest() const { return sweeps_.load(); }
  Result<Record> ReadRecordForTest(const std::string& key) { return readRecord(key); }
  Status PutRawForTest(const std::string& key, const std::string& value);

 private:
  friend Result<std::unique_ptr<Database>> DatabaseOpen(std::shared_ptr<const config::Config> cfg,
                                                        const DatabaseOptions& options);
  struct Batch;
  class KeyLocks;
  Database(std::shared_ptr<const config::Config> cfg, std::string path, Clock& clock);

  // A lock that an attempt started: its end and its escalation level (0 when the rule
  // does not escalate).
  struct Started {
    int64_t end = 0;
    int level = 0;
  };
  int64_t now() const;
  Result<Record> readRecord(const std::string& key);
  void writeRecord(Batch& batch, const std::string& key, const Record& record);
  // `started` (when given) receives the lock when this attempt started one. With
  // `escalates` and escalation on, a lock that starts lasts as its subject's level asks
  // (store/escalation.hpp) and raises the level.
  Status writeAttempt(Batch& batch, const std::string& key, std::string_view attempt,
                      const config::LockConfig& cfg, Started* started = nullptr, bool escalates = false);
  // The auto-whitelist mark of a login of `user` from `ip`: the address's, or its network's
  // when USER_IP_LOCK_AUTOWHITELIST_PREFIX6 marks IPv6 networks.
  std::string markKey(std::string_view ip, std::string_view user) const;
  // Makes the lock that just started on `rec` (at `key`) escalate: its end and the level
  // record, written into `batch`. The level the lock starts at.
  Result<int> escalate(Batch& batch, const std::string& key, Record& rec, const config::LockConfig& cfg,
                       int64_t t);
  // The escalation step of an explanation ("2nd lock in a row, next 20 min"); empty when
  // escalation is off.
  // The network rule's part of CheckLock; the whitelists' answers when their rules asked.
  Result<LockStatus> checkNet(std::string_view ip, std::string_view user, int64_t now, Trace* trace,
                              bool userListed, bool pairListed);
  std::string escalationStep(const std::string& subjectKey, int64_t base, int64_t now);
  Status applyBatch(Batch& batch);  // caller holds the locks of the batch's keys
  Status writeBatch(Batch& batch);  // the same, and dbMu_ (shared) with the store open
  Status expireOld();
  // One pass of the sweep task; false ends the task.
  bool sweepTick();

  const std::shared_ptr<const config::Config> cfg_;
  const std::string path_;
  Clock& clock_;
  std::shared_ptr<UserLookup> usersWhitelist_;
  std::shared_ptr<UserIPLookup> userIPWhitelist_;
  LockObserver* lockObserver_ = nullptr;
  SharedLocks* sharedLocks_ = nullptr;
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
  std::unique_ptr<leveldb::Cache> cache_;
  std::shared_mutex dbMu_;     // shared while db_ is used, exclusive to release it
  leveldb::DB* db_ = nullptr;  // owned; nullptr once closed; guarded by dbMu_
  // Enough that 16 concurrent writers of distinct records seldom share one; a sweep holds
  // them all at once (and ThreadSanitizer follows at most 64 locks held by one thread).
  static constexpr size_t kKeyLocks = 32;
  std::array<std::mutex, kKeyLocks> keyMu_;
  BackgroundTask sweep_;  // stopped by Close
  std::atomic<int64_t> closed_{0};
  std::atomic<uint64_t> sweeps_{0};  // passes completed by the sweep task
};

// Opens (creating when missing) the store at DatabasePath(*cfg), runs one sweep pass and
// starts the sweep task. An open failure is returned as LevelDB reports it.
Result<std::unique_ptr<Database>> DatabaseOpen(std::shared_ptr<const config::Config> cfg,
                                               const DatabaseOptions& options = {});
// Deletes the store directory and everything in it; a missing directory is no error.
Status DatabaseDrop(const config::Config& cfg);

}  // namespace zlk::store
