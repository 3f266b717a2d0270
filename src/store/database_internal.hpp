// Pieces shared by the store's implementation files; not part of its interface.
#pragma once

#include <leveldb/status.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <functional>
#include <initializer_list>

#include "store/database.hpp"

namespace zlk::store {

// The changes of one operation, applied atomically.
struct Database::Batch {
  leveldb::WriteBatch batch;
  int ops = 0;
  void Put(const std::string& key, const std::string& value) {
    batch.Put(key, value);
    ++ops;
  }
  void Delete(const std::string& key) {
    batch.Delete(key);
    ++ops;
  }
  bool Empty() const { return ops == 0; }
  void Clear() {
    batch.Clear();
    ops = 0;
  }
};

// Holds record locks, taken in index order so that holders of overlapping sets never
// wait on each other in a circle, and released in reverse. No allocation.
class Database::KeyLocks {
 public:
  // The locks of `keys`; keys may repeat or share a lock.
  KeyLocks(Database& db, std::initializer_list<std::string_view> keys) : db_(db) {
    for (std::string_view key : keys) {
      const auto i = static_cast<uint8_t>(std::hash<std::string_view>{}(key) % kKeyLocks);
      if (std::find(held_.begin(), held_.begin() + n_, i) == held_.begin() + n_) held_[n_++] = i;
    }
    std::sort(held_.begin(), held_.begin() + n_);
    for (size_t j = 0; j < n_; ++j) db_.keyMu_[held_[j]].lock();
  }
  // Every lock: no record is being rewritten while it is held.
  explicit KeyLocks(Database& db) : db_(db) {
    for (n_ = 0; n_ < kKeyLocks; ++n_) held_[n_] = static_cast<uint8_t>(n_);
    for (size_t j = 0; j < n_; ++j) db_.keyMu_[held_[j]].lock();
  }
  ~KeyLocks() {
    while (n_ > 0) db_.keyMu_[held_[--n_]].unlock();
  }
  KeyLocks(const KeyLocks&) = delete;
  KeyLocks& operator=(const KeyLocks&) = delete;

 private:
  Database& db_;
  std::array<uint8_t, kKeyLocks> held_{};
  size_t n_ = 0;
};

// A LevelDB status as an Error with its code as a StoreError detail.
Error FromLevelDB(const leveldb::Status& s);
// What a store operation on a released handle reports.
Error StoreClosedError();

// Drops attempts that expired before `now` (one expiring exactly now still counts) and a
// lock that ended before `now`. Returns whether anything changed.
inline bool PruneRecord(Record& r, int64_t now) {
  const size_t erased = std::erase_if(r.Attempts, [now](const auto& kv) { return kv.second < now; });
  bool changed = erased > 0;
  if (r.LockExpireAt != 0 && r.LockExpireAt < now) {
    r.LockExpireAt = 0;
    changed = true;
  }
  return changed;
}

}  // namespace zlk::store
