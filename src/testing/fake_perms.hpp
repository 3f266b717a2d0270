// The group database and the file permission calls as a test wants them: the file
// operations are the real ones (never following a link) unless a test makes one fail, and
// the group database knows the "dovecot" group only. Every lookup and chown is recorded.
// Thread-safety: the calls and Calls() are safe from any thread; a test sets the public
// fields before the code under test runs.
#pragma once

#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_perms.hpp"

namespace zlk::testing {

class FakePerms : public platform::FilePermsWrapper {
 public:
  // The "dovecot" group has id `dovecotGid`; by default the caller's own group, so that
  // the real chown needs no privilege.
  explicit FakePerms(std::string dovecotGid = std::to_string(::getgid()))
      : FilePermsWrapper(platform::LinuxFilePerms()),
        dovecot(platform::Group{"dovecot", std::move(dovecotGid)}) {}

  // What a lookup of "dovecot" answers.
  Result<platform::Group> dovecot;
  // Set: that call fails with this error and changes nothing.
  std::optional<Error> chownError, statError, chmodError;

  Result<platform::Group> LookupGroup(const std::string& name) override {
    record("lookup " + name);
    if (name != "dovecot") return Fail(Error("group: unknown group " + name));
    return dovecot;
  }
  Status Chown(const std::string& path, int uid, int gid) override {
    record("chown " + std::to_string(uid) + " " + std::to_string(gid));
    if (chownError) return Fail(*chownError);
    return FilePermsWrapper::Chown(path, uid, gid);
  }
  Result<mode_t> Stat(const std::string& path) override {
    if (statError) return Fail(*statError);
    return FilePermsWrapper::Stat(path);
  }
  Status Chmod(const std::string& path, mode_t mode) override {
    if (chmodError) return Fail(*chmodError);
    return FilePermsWrapper::Chmod(path, mode);
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

}  // namespace zlk::testing
