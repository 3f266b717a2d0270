// Pieces shared by the store's implementation files; not part of its interface.
#pragma once

#include <leveldb/status.h>
#include <leveldb/write_batch.h>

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
