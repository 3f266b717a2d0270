// Opening, closing and sweeping the store, and the record reads and writes under them.
#include "store/database.hpp"

#include <fmt/format.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>
#include <malloc.h>
#include <sys/stat.h>

#include <filesystem>

#include "log/log.hpp"
#include "store/database_internal.hpp"
#include "store/pread_env.hpp"

namespace zlk::store {

namespace {

constexpr auto kSweepInterval = std::chrono::seconds(60);
// Table files kept open (one descriptor each); far more than a store of millions of records
// has, and well inside a default limit of 1024 descriptors.
constexpr int kMaxOpenTables = 256;
// The most a sweep holds in one batch before applying it.
constexpr size_t kSweepBatchBytes = 1 << 20;

// LevelDB creates only the last directory of the path; the parents may be missing too.
// Missing ones are made 0700 (mkdir never widens that, whatever the umask). The store's
// own directory is made 0700 and the files in it 0600, those of a store written under a
// looser umask included; files it creates later get the same modes from PreadEnv.
Status makePrivateDir(const std::string& path) {
  std::string prefix;
  for (size_t at = 0; at != std::string::npos;) {
    size_t next = path.find('/', at + 1);
    prefix = path.substr(0, next);
    at = next;
    if (prefix.empty() || prefix == "/" || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Error::Wrap("mkdir " + prefix, Error::FromErrno(errno)));
    }
  }
  if (::chmod(path.c_str(), 0700) != 0) return Fail(Error::Wrap("chmod " + path, Error::FromErrno(errno)));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    if (::chmod(entry.path().c_str(), 0600) != 0) {
      return Fail(Error::Wrap("chmod " + entry.path().string(), Error::FromErrno(errno)));
    }
  }
  return Ok();
}

// "[97 108 105]": how a key that may hold any bytes is shown.
std::string byteList(std::string_view key) {
  std::string out = "[";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(static_cast<uint8_t>(key[i]));
  }
  out += ']';
  return out;
}

}  // namespace

Error ErrClosed() {
  return Error("database: closed", "store::ErrClosed").WithCode(ErrorCode::kStoreClosed);
}

bool IsErrClosed(const Error& err) {
  return err.Is(ErrorCode::kStoreClosed);
}

Error FromLevelDB(const leveldb::Status& s) {
  StoreError::Code code = StoreError::kOther;
  if (s.IsNotFound()) code = StoreError::kNotFound;
  if (s.IsCorruption()) code = StoreError::kCorruption;
  if (s.IsNotSupportedError()) code = StoreError::kNotSupported;
  if (s.IsInvalidArgument()) code = StoreError::kInvalidArgument;
  if (s.IsIOError()) code = StoreError::kIOError;
  return Error(s.ToString()).WithDetail(StoreError{code}, "leveldb.Error");
}

Error StoreClosedError() {
  return Error("leveldb: closed").WithDetail(StoreError{StoreError::kClosed}, "leveldb.Error");
}

std::string DatabasePath(const config::Config& cfg) {
  if (cfg.Database.empty()) return "/leveldb";
  return (std::filesystem::path(cfg.Database) / "leveldb").lexically_normal().string();
}

Database::Database(std::shared_ptr<const config::Config> cfg, std::string path, Clock& clock)
    : cfg_(std::move(cfg)), path_(std::move(path)), clock_(clock), sweep_("serveExpireOld", clock) {}

Database::~Database() {
  (void)Close();
}

Database& Database::WithUserWhitelist(std::shared_ptr<UserLookup> list) {
  usersWhitelist_ = std::move(list);
  return *this;
}

Database& Database::WithUserIPWhitelist(std::shared_ptr<UserIPLookup> list) {
  userIPWhitelist_ = std::move(list);
  return *this;
}

Database& Database::WithLockObserver(LockObserver* observer) {
  lockObserver_ = observer;
  return *this;
}

Database& Database::WithSharedLocks(SharedLocks* shared) {
  sharedLocks_ = shared;
  return *this;
}

int64_t Database::now() const {
  return UnixSeconds(clock_.Now());
}

Result<Record> Database::readRecord(const std::string& key) {
  std::string value;
  leveldb::Status s;
  {
    std::shared_lock lock(dbMu_);
    if (db_ == nullptr) return Fail(Error::WrapText("get record", StoreClosedError()));
    s = db_->Get(leveldb::ReadOptions(), key, &value);
  }
  if (s.IsNotFound()) {
    if (log::Enabled(log::Level::Trace)) log::With("record", "nil").Trace("<--[db]--- {}", key);
    return Record{};
  }
  if (!s.ok()) return Fail(Error::WrapText("get record", FromLevelDB(s)));
  Record r;
  if (auto d = r.Unmarshal(value); !d) return Fail(Error::WrapText("unmarshal", d.error()));
  if (log::Enabled(log::Level::Trace)) log::With("record", r.Text()).Trace("<--[db]--- {}", key);
  return r;
}

void Database::writeRecord(Batch& batch, const std::string& key, const Record& record) {
  if (record.Empty()) {
    batch.Delete(key);
  } else {
    batch.Put(key, record.MarshalMsg(std::string()));
  }
  if (log::Enabled(log::Level::Trace)) log::With("record", record.Text()).Trace("---[db]->> {}", key);
}

Status Database::applyBatch(Batch& batch) {
  if (batch.Empty()) return Ok();
  std::shared_lock lock(dbMu_);
  if (db_ == nullptr) return Fail(Error::WrapText("batch write", StoreClosedError()));
  return writeBatch(batch);
}

Status Database::expireOld() {
  if (closed_.load() != 0) return Fail(ErrClosed());
  const int64_t t = now();
  Batch batch;
  KeyLocks all(*this);
  {
    std::shared_lock lock(dbMu_);
    if (db_ == nullptr) return Fail(ErrClosed());
    leveldb::ReadOptions ro;
    ro.fill_cache = false;  // a full scan would push the hot blocks out of the cache
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(ro));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      const leveldb::Slice k = it->key();
      Record r;
      if (!r.Unmarshal(std::string_view(it->value().data(), it->value().size()))) {
        batch.Delete(k.ToString());
        if (log::Enabled(log::Level::Trace)) log::Trace("---[db]->> del {}", byteList({k.data(), k.size()}));
      } else if (PruneRecord(r, t)) {
        writeRecord(batch, k.ToString(), r);
      }
      // A pass may rewrite most records of a large store; one batch of them all would
      // hold them all in memory at once (hundreds of megabytes for millions of records).
      // Pieces are applied as they fill: each change stands on its own, and the record
      // locks keep writers out until the pass ends.
      if (batch.batch.ApproximateSize() >= kSweepBatchBytes) {
        if (auto s = writeBatch(batch); !s) return s;
        batch.Clear();
      }
    }
    if (!it->status().ok()) return Fail(Error::WrapText("iterator", FromLevelDB(it->status())));
    if (batch.Empty()) return Ok();
    return writeBatch(batch);
  }
}

// Applies a batch while the caller holds the locks of its keys and a shared hold of dbMu_
// with the store open. Batches of different records may be applied at once; LevelDB
// writes them to its log together.
Status Database::writeBatch(Batch& batch) {
  // Not synced: losing the last moments of counters in a crash is acceptable, a disk
  // flush per login attempt is not.
  leveldb::Status s = db_->Write(leveldb::WriteOptions(), &batch.batch);
  if (!s.ok()) return Fail(Error::WrapText("batch write", FromLevelDB(s)));
  return Ok();
}

bool Database::sweepTick() {
  if (auto s = expireOld(); !s) {
    // Locks still end on time; emptied records stay until the store is next opened.
    if (!IsErrClosed(s.error())) log::WithError(s.error()).Error("database sweep stopped: {}", s.error());
    return false;
  }
  sweeps_.fetch_add(1);
  // The pass freed its batch and a burst of logins may have freed much more; hand the
  // free pages back to the system once a minute, so the resident size follows the load
  // down instead of staying at its peak.
  malloc_trim(0);
  return true;
}

Status Database::PutRawForTest(const std::string& key, const std::string& value) {
  Batch batch;
  batch.Put(key, value);
  KeyLocks locks(*this, {key});
  return applyBatch(batch);
}

Status Database::Close() {
  {
    KeyLocks all(*this);
    if (closed_.load() != 0) return Ok();
    closed_.store(1);
  }
  // Without the record locks: a pass that got past its closed check still needs them.
  sweep_.Stop();
  KeyLocks all(*this);
  std::unique_lock lock(dbMu_);
  delete db_;  // LevelDB reports no error on close
  db_ = nullptr;
  cache_.reset();
  filter_.reset();
  return Ok();
}

Result<std::unique_ptr<Database>> DatabaseOpen(std::shared_ptr<const config::Config> cfg,
                                               const DatabaseOptions& options) {
  std::string path = DatabasePath(*cfg);
  Clock& clock = options.clock ? *options.clock : CurrentClock();
  std::unique_ptr<Database> d(new Database(std::move(cfg), path, clock));
  d->filter_.reset(leveldb::NewBloomFilterPolicy(10));
  d->cache_.reset(leveldb::NewLRUCache(options.blockCacheBytes));
  leveldb::Options o;
  o.create_if_missing = true;
  o.filter_policy = d->filter_.get();
  o.block_cache = d->cache_.get();
  o.write_buffer_size = options.writeBufferBytes;
  o.max_open_files = kMaxOpenTables;
  // Tables compress about threefold, but every block a lookup or a compaction touches
  // would be decompressed (and every block written compressed) again: under a run of
  // failed logins that cost about a sixth of the agent's CPU per attempt. The files take
  // the disk instead; the pages read are the kernel's page cache, not the agent's memory.
  // Blocks written compressed by an earlier version are still read.
  o.compression = leveldb::kNoCompression;
  o.env = options.env != nullptr ? options.env : PreadEnv();
  if (options.env == nullptr) {
    if (auto st = makePrivateDir(path); !st) {
      d->closed_.store(1);
      return Fail(st.error());
    }
  }
  leveldb::Status s = leveldb::DB::Open(o, path, &d->db_);
  if (!s.ok()) {
    d->closed_.store(1);  // nothing to close
    return Fail(FromLevelDB(s));
  }
  if (auto swept = d->expireOld(); !swept) {
    (void)d->Close();
    return Fail(Error::WrapText("expire old", swept.error()));
  }
  // The sweep task (serveExpireOld): each wait counts from the end of the previous pass.
  Database* raw = d.get();
  if (auto st = d->sweep_.StartEvery(kSweepInterval, [raw] { return raw->sweepTick(); }); !st) {
    (void)d->Close();
    return Fail(Error::WrapText("start sweep task", st.error()));
  }
  return d;
}

Status DatabaseDrop(const config::Config& cfg) {
  const std::string path = DatabasePath(cfg);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(Error::WrapText(fmt::format("rm -rf {}", path), Error::FromErrno(ec.value())));
  return Ok();
}

}  // namespace zlk::store
