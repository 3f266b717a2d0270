// Group lookup and the ownership and mode of files, as the agent changes them on its
// sockets. None of the file operations follows a symbolic link at the path: a link
// planted where a socket was expected must not redirect a change to another file.
// Thread-safety: the implementations are safe from any thread; a scoped override is
// installed and removed by a test while no other thread uses the seam.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.hpp"
#include "base/seam.hpp"

namespace zlk::platform {

struct Group {
  std::string name;
  std::string gid;  // decimal text, as the group database gives it
};

class FilePerms {
 public:
  virtual ~FilePerms() = default;
  // The group of that name; an error also when there is no such group.
  virtual Result<Group> LookupGroup(const std::string& name) = 0;
  // lchown(2); -1 leaves that id unchanged.
  virtual Status Chown(const std::string& path, int uid, int gid) = 0;
  // The st_mode of the file itself (lstat: a link reads as a link).
  virtual Result<mode_t> Stat(const std::string& path) = 0;
  // chmod(2) of the file itself; fails on a symbolic link.
  virtual Status Chmod(const std::string& path, mode_t mode) = 0;
};

// Forwards every call to another FilePerms, so a test double overrides only what it needs.
class FilePermsWrapper : public FilePerms {
 public:
  explicit FilePermsWrapper(FilePerms& target) : target_(target) {}
  Result<Group> LookupGroup(const std::string& name) override { return target_.LookupGroup(name); }
  Status Chown(const std::string& path, int uid, int gid) override { return target_.Chown(path, uid, gid); }
  Result<mode_t> Stat(const std::string& path) override { return target_.Stat(path); }
  Status Chmod(const std::string& path, mode_t mode) override { return target_.Chmod(path, mode); }

 private:
  FilePerms& target_;
};

// The real implementation (getgrnam_r, fchownat, lstat, fchmodat; never following links).
FilePerms& LinuxFilePerms();
// The process-wide seam: LinuxFilePerms() unless a test installed another.
FilePerms& CurrentFilePerms();

extern SeamSlot<FilePerms*> filePermsSeam;
using ScopedFilePerms = ScopedOverride<filePermsSeam>;

}  // namespace zlk::platform
