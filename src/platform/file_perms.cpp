/*
 * Looks up groups and reads or changes the ownership and mode of files by direct system calls,
 * whose failures come back as errors that keep the errno. Callers come in through
 * CurrentFilePerms, which hands out the override held in filePermsSeam or else the one
 * LinuxFilePermsImpl. That object has no fields, so calls share no state through it.
 */
#include "platform/file_perms.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace zlk::platform {

SeamSlot<FilePerms*> filePermsSeam;

namespace {

// "op path: cause", the cause (and its errno) kept reachable.
Error pathError(const char* op, const std::string& path, int err) {
  return Error::Wrap(std::string(op) + " " + path, Error::FromErrno(err));
}

class LinuxFilePermsImpl final : public FilePerms {
 public:
  Result<Group> LookupGroup(const std::string& name) override {
    std::vector<char> buf(1024);
    for (;;) {
      struct group grp {};
      struct group* found = nullptr;
      int err = getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found);
      // ERANGE means that the entry does not fit, so the buffer grows fourfold, from 1024 bytes to
      // 4096 and on to 1048576; ERANGE at that size is returned as an error.
      if (err == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 4);
        continue;
      }
      if (err != 0) return Fail(Error::Wrap("lookup group " + name, Error::FromErrno(err)));
      // getgrnam_r reports an unknown name by returning 0 with a null result, so err alone cannot
      // tell.
      if (found == nullptr) return Fail(Error("group: unknown group " + name));
      // The strings in grp point into buf, so the name is copied before buf goes.
      return Group{grp.gr_name, std::to_string(grp.gr_gid)};
    }
  }

  Status Chown(const std::string& path, int uid, int gid) override {
    if (::fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid),
                   AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(pathError("chown", path, errno));
    }
    return Ok();
  }

  Result<mode_t> Stat(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(pathError("stat", path, errno));
    return st.st_mode;
  }

  Status Chmod(const std::string& path, mode_t mode) override {
    // A symbolic link fails (EOPNOTSUPP) instead of passing the change to its target.
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(pathError("chmod", path, errno));
    }
    return Ok();
  }
};

}  // namespace

FilePerms& LinuxFilePerms() {
  static LinuxFilePermsImpl impl;
  return impl;
}

FilePerms& CurrentFilePerms() {
  FilePerms* p = filePermsSeam.Get();
  return p ? *p : LinuxFilePerms();
}

}  // namespace zlk::platform
