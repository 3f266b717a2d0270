/*
 * Puts a thin wrapper around files of the in-memory environment, so that writes, random reads and
 * file creation return an IOError while the matching switch is on. The wrappers hold a reference
 * to FaultEnv and look at its switches on each append, flush, sync or read, so a flip also affects
 * files already open, and the environment must outlive them.
 */
#include "store/fault_env.hpp"

namespace zlk::store {

namespace {

leveldb::Status injected(const std::string& what) {
  return leveldb::Status::IOError(what, "injected fault");
}

class FaultWritable final : public leveldb::WritableFile {
 public:
  FaultWritable(leveldb::WritableFile* inner, FaultEnv& env) : inner_(inner), env_(env) {}
  leveldb::Status Append(const leveldb::Slice& data) override {
    return env_.failWrites ? injected("append") : inner_->Append(data);
  }
  leveldb::Status Close() override { return inner_->Close(); }
  // failWrites stops flushes too, not just Append and Sync.
  leveldb::Status Flush() override { return env_.failWrites ? injected("flush") : inner_->Flush(); }
  leveldb::Status Sync() override { return env_.failWrites ? injected("sync") : inner_->Sync(); }

 private:
  std::unique_ptr<leveldb::WritableFile> inner_;
  FaultEnv& env_;
};

class FaultRandom final : public leveldb::RandomAccessFile {
 public:
  FaultRandom(leveldb::RandomAccessFile* inner, FaultEnv& env) : inner_(inner), env_(env) {}
  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result, char* scratch) const override {
    // An injected error leaves result and scratch untouched.
    return env_.failReads ? injected("read") : inner_->Read(offset, n, result, scratch);
  }

 private:
  std::unique_ptr<leveldb::RandomAccessFile> inner_;
  FaultEnv& env_;
};

}  // namespace

leveldb::Status FaultEnv::NewWritableFile(const std::string& name, leveldb::WritableFile** out) {
  // Tested before the target is asked, so a refused creation neither adds nor truncates a file.
  if (failCreate) return injected(name);
  leveldb::WritableFile* inner = nullptr;
  leveldb::Status s = target()->NewWritableFile(name, &inner);
  if (!s.ok()) return s;
  *out = new FaultWritable(inner, *this);
  return s;
}

// Opening does not look at failReads; only later reads through the wrapper fail.
leveldb::Status FaultEnv::NewRandomAccessFile(const std::string& name, leveldb::RandomAccessFile** out) {
  leveldb::RandomAccessFile* inner = nullptr;
  leveldb::Status s = target()->NewRandomAccessFile(name, &inner);
  if (!s.ok()) return s;
  *out = new FaultRandom(inner, *this);
  return s;
}

}  // namespace zlk::store
