#include "platform/app_fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/fd.hpp"
#include "base/file.hpp"

namespace zlk::platform {

SeamSlot<AppFs*> appFsSeam;

namespace {

Error pathError(const char* op, const std::string& path, int err) {
  return Error::Wrap(std::string(op) + " " + path, Error::FromErrno(err));
}

class LinuxAppFsImpl final : public AppFs {
 public:
  // Neither call follows a symbolic link in the file's place: the record file lives where
  // a root process writes, and a link there must not make it read or truncate another file.
  Result<std::string> ReadFile(const std::string& path) override { return ReadWholeFileNoFollow(path); }

  Status WriteFile(const std::string& path, std::string_view data, mode_t mode) override {
    OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.Valid()) return Fail(pathError("open", path, errno));
    while (!data.empty()) {
      ssize_t n = ::write(fd.Get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(pathError("write", path, errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    if (auto st = fd.Close(); !st) return Fail(pathError("close", path, st.error().Errno()));
    return Ok();
  }
};

}  // namespace

bool IsNotExist(const Error& err) {
  return err.Errno() == ENOENT;
}

AppFs& LinuxAppFs() {
  static LinuxAppFsImpl impl;
  return impl;
}

AppFs& CurrentAppFs() {
  AppFs* p = appFsSeam.Get();
  return p ? *p : LinuxAppFs();
}

}  // namespace zlk::platform
