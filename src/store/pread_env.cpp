#include "store/pread_env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zlk::store {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

leveldb::Status ioError(const std::string& name, int err) {
  if (err == ENOENT) return leveldb::Status::NotFound(name, std::strerror(err));
  return leveldb::Status::IOError(name, std::strerror(err));
}

// One open descriptor per table file; LevelDB's table cache bounds how many are open.
class PreadFile final : public leveldb::RandomAccessFile {
 public:
  PreadFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~PreadFile() override { ::close(fd_); }

  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result, char* scratch) const override {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, scratch + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        *result = leveldb::Slice(scratch, 0);
        return ioError(name_, errno);
      }
      if (r == 0) break;  // end of file: LevelDB checks the length it got
      got += static_cast<size_t>(r);
    }
    *result = leveldb::Slice(scratch, got);
    return leveldb::Status::OK();
  }

 private:
  std::string name_;
  int fd_;
};

class Env final : public leveldb::EnvWrapper {
 public:
  Env() : EnvWrapper(leveldb::Env::Default()) {}

  leveldb::Status NewRandomAccessFile(const std::string& name, leveldb::RandomAccessFile** out) override {
    *out = nullptr;
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ioError(name, errno);
    *out = new PreadFile(name, fd);
    return leveldb::Status::OK();
  }

  // LevelDB creates its files and directory with the process umask; the store's are made
  // private whatever that is.
  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** out) override {
    return private_(name, target()->NewWritableFile(name, out), kFileMode);
  }
  leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** out) override {
    return private_(name, target()->NewAppendableFile(name, out), kFileMode);
  }
  leveldb::Status NewLogger(const std::string& name, leveldb::Logger** out) override {
    return private_(name, target()->NewLogger(name, out), kFileMode);
  }
  leveldb::Status LockFile(const std::string& name, leveldb::FileLock** out) override {
    return private_(name, target()->LockFile(name, out), kFileMode);
  }
  leveldb::Status CreateDir(const std::string& name) override {
    leveldb::Status s = target()->CreateDir(name);
    if (s.ok() || ::access(name.c_str(), F_OK) == 0) ::chmod(name.c_str(), kDirMode);
    return s;
  }

 private:
  // The file sits in the store's 0700 directory, so no one else can have put a link there.
  static leveldb::Status private_(const std::string& name, leveldb::Status s, mode_t mode) {
    if (s.ok()) ::chmod(name.c_str(), mode);
    return s;
  }
};

}  // namespace

leveldb::Env* PreadEnv() {
  static Env* env = new Env;  // outlives every store, as LevelDB's default does
  return env;
}

}  // namespace zlk::store
