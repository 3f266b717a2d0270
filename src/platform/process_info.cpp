/*
 * Identifies the peer of a unix socket and describes a process by its pid. The pid from
 * PeerCredentials can be passed on to the other calls, which ask the kernel afresh and cache
 * nothing, so a process may end between two of them and the later one then fails.
 */
#include "platform/process_info.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "base/fd.hpp"

namespace zlk::platform {

SeamSlot<ProcessInfo*> processInfoSeam;

namespace {

// The kernel keeps at most this many characters of a command name (TASK_COMM_LEN - 1).
constexpr size_t kCommLen = 15;

// Reads until end of file, because files under /proc report a size of 0 and cannot be measured
// beforehand.
Result<std::string> readProcFile(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(Error::Wrap("open " + path, Error::FromErrno(errno)));
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Wrap("read " + path, Error::FromErrno(errno)));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class LinuxProcessInfoImpl final : public ProcessInfo {
 public:
  Result<PeerCred> PeerCredentials(int fd) override {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Fail(Error::FromErrno(errno));
    return PeerCred{cred.pid, cred.uid, cred.gid};
  }

  Status Find(int32_t pid) override {
    if (!Exists(pid)) return Fail(Error("process does not exist"));
    return Ok();
  }

  Result<std::string> Name(int32_t pid) override {
    std::string base = "/proc/" + std::to_string(pid);
    auto comm = readProcFile(base + "/comm");
    if (!comm) return Fail(comm.error());
    std::string name = *comm;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name.size() < kCommLen) return name;
    // The name may have been cut: take the full program name from the command line when
    // it begins with what the kernel kept.
    auto cmdline = readProcFile(base + "/cmdline");
    // A kernel thread has an empty command line, and the process may have ended since comm was
    // read; the short name still stands.
    if (!cmdline || cmdline->empty()) return name;
    std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
    // With "systemd-timesyn" from comm and "/usr/lib/systemd/systemd-timesyncd" as argv0, prog
    // becomes "systemd-timesyncd" and is returned. A script's argv0 usually names its interpreter,
    // which fails the prefix test and leaves the kernel's name.
    std::string prog = argv0.substr(argv0.rfind('/') == std::string::npos ? 0 : argv0.rfind('/') + 1);
    if (prog.starts_with(name)) return prog;
    return name;
  }

  Result<std::string> ExePath(int32_t pid) override {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::vector<char> buf(4096);
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(Error::Wrap("readlink " + link, Error::FromErrno(errno)));
    // readlink writes no terminating NUL, so n gives the length.
    return std::string(buf.data(), static_cast<size_t>(n));
  }

  bool Exists(int32_t pid) override {
    // To kill, 0 means the caller's own process group and a negative value a group or many
    // processes, so the call could succeed without any process having that pid.
    if (pid <= 0) return false;
    // EPERM still means that the process is there, owned by someone else.
    return ::kill(pid, 0) == 0 || errno == EPERM;
  }
};

}  // namespace

ProcessInfo& LinuxProcessInfo() {
  static LinuxProcessInfoImpl impl;
  return impl;
}

ProcessInfo& CurrentProcessInfo() {
  ProcessInfo* p = processInfoSeam.Get();
  return p ? *p : LinuxProcessInfo();
}

}  // namespace zlk::platform
