// The operator's view of the store: listing the records and removing those that lock a
// subject.
#include <leveldb/db.h>

#include <filesystem>
#include <set>

#include "log/log.hpp"
#include "store/database.hpp"
#include "store/database_internal.hpp"

namespace zlk::store {

Status Database::Scan(const std::function<bool(std::string_view key, const Record& record)>& visit) {
  if (closed_.load() != 0) return Fail(ErrClosed());
  std::shared_lock lock(dbMu_);
  if (db_ == nullptr) return Fail(ErrClosed());
  leveldb::ReadOptions ro;
  ro.fill_cache = false;  // a listing must not push the login path's blocks out of the cache
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(ro));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    Record r;
    if (!r.Unmarshal(std::string_view(it->value().data(), it->value().size()))) continue;
    if (!visit(std::string_view(it->key().data(), it->key().size()), r)) break;
  }
  if (!it->status().ok()) return Fail(Error::WrapText("iterator", FromLevelDB(it->status())));
  return Ok();
}

Result<std::vector<std::string>> Database::Remove(const std::vector<std::string>& keys,
                                                  const std::function<bool(std::string_view key)>& also) {
  if (closed_.load() != 0) return Fail(ErrClosed());
  std::vector<std::string> candidates = keys;
  if (also) {
    // The walk over the whole store reads a snapshot without the record locks, so logins that
    // write are never held for it; what it picks is checked again below.
    std::shared_lock lock(dbMu_);
    if (db_ == nullptr) return Fail(ErrClosed());
    leveldb::ReadOptions ro;
    ro.fill_cache = false;
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(ro));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      std::string_view k(it->key().data(), it->key().size());
      if (also(k)) candidates.emplace_back(k);
    }
    if (!it->status().ok()) return Fail(Error::WrapText("iterator", FromLevelDB(it->status())));
  }
  KeyLocks all(*this);
  std::shared_lock lock(dbMu_);
  if (db_ == nullptr) return Fail(ErrClosed());
  std::set<std::string> found;
  for (const std::string& key : candidates) {
    std::string value;
    leveldb::Status s = db_->Get(leveldb::ReadOptions(), key, &value);
    if (s.ok()) {
      found.insert(key);
    } else if (!s.IsNotFound()) {
      return Fail(Error::WrapText("get record", FromLevelDB(s)));
    }
  }
  Batch batch;
  for (const std::string& key : found) batch.Delete(key);
  if (!batch.Empty()) {
    if (auto st = writeBatch(batch); !st) return Fail(st.error());
  }
  return std::vector<std::string>(found.begin(), found.end());
}

uint64_t Database::SizeOnDisk() const {
  std::error_code ec;
  uint64_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(path_, ec)) {
    std::error_code fec;
    if (e.is_regular_file(fec)) total += e.file_size(fec);
  }
  return total;
}

}  // namespace zlk::store
