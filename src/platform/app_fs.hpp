// The file system through which the failure watchdog keeps its record file: a whole file
// read or written at once, so a test can substitute files that fail to read or write.
// Thread-safety: the implementations are safe from any thread; a scoped override is
// installed and removed by a test while no other thread uses the seam.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.hpp"
#include "base/seam.hpp"

namespace zlk::platform {

class AppFs {
 public:
  virtual ~AppFs() = default;
  // The whole content of the file. A missing file gives an error for which IsNotExist holds.
  // The real file system refuses a symbolic link in the file's place, for both calls.
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // Creates the file with `mode` (before the umask) or truncates it, then writes `data`.
  // The directory is not created.
  virtual Status WriteFile(const std::string& path, std::string_view data, mode_t mode) = 0;
};

// True when `err` says that the file (or a directory on its path) does not exist.
bool IsNotExist(const Error& err);

// Forwards every call to another AppFs, so a test double overrides only what it needs.
class AppFsWrapper : public AppFs {
 public:
  explicit AppFsWrapper(AppFs& target) : target_(target) {}
  Result<std::string> ReadFile(const std::string& path) override { return target_.ReadFile(path); }
  Status WriteFile(const std::string& path, std::string_view data, mode_t mode) override {
    return target_.WriteFile(path, data, mode);
  }

 private:
  AppFs& target_;
};

// The plain file system.
AppFs& LinuxAppFs();
// The process-wide seam (appFs): LinuxAppFs() unless a test installed another.
AppFs& CurrentAppFs();

extern SeamSlot<AppFs*> appFsSeam;
using ScopedAppFs = ScopedOverride<appFsSeam>;

}  // namespace zlk::platform
