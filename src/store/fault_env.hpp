// Test support: LevelDB's in-memory environment wrapped so that a test can make file
// creation, writes or reads fail on demand, to drive the store's error paths without a disk.
// Thread-safety: the switches are atomics; set them from the test's thread at any time.
#pragma once

#include <leveldb/env.h>
#include <leveldb/helpers/memenv.h>

#include <atomic>
#include <memory>

namespace zlk::store {

class FaultEnv : public leveldb::EnvWrapper {
 public:
  FaultEnv() : FaultEnv(leveldb::NewMemEnv(leveldb::Env::Default())) {}

  std::atomic<bool> failCreate{false};  // NewWritableFile fails
  std::atomic<bool> failWrites{false};  // Append and Sync of writable files fail
  std::atomic<bool> failReads{false};   // reads of table files fail

  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** out) override;
  leveldb::Status NewRandomAccessFile(const std::string& name, leveldb::RandomAccessFile** out) override;

 private:
  explicit FaultEnv(leveldb::Env* mem) : EnvWrapper(mem), mem_(mem) {}
  std::unique_ptr<leveldb::Env> mem_;
};

}  // namespace zlk::store
