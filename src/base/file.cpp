/*
 * Both readers share one loop that collects the file piece by piece and names the path in its
 * errors; they differ only in the flag that refuses a symbolic link.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"

namespace zlk {

namespace {

Result<std::string> readWhole(const std::string& path, size_t maxBytes, int flags) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!fd.Valid()) return Fail(Error::Wrap("open " + path, Error::FromErrno(errno)));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    // A signal interrupted the read before it delivered data, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Wrap("read " + path, Error::FromErrno(errno)));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked after the append: a file of exactly maxBytes passes, and at most 8192 bytes beyond
    // the limit are held.
    if (data.size() > maxBytes) {
      return Fail("read " + path + ": file larger than " + std::to_string(maxBytes) + " bytes");
    }
  }
  return data;
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path, size_t maxBytes) {
  return readWhole(path, maxBytes, 0);
}

Result<std::string> ReadWholeFileNoFollow(const std::string& path, size_t maxBytes) {
  return readWhole(path, maxBytes, O_NOFOLLOW);
}

}  // namespace zlk
