/*
 * Helpers that put a process or file system under strain and watch how it copes. The mount,
 * connection and namespace types hold a kernel resource from construction or opening until their
 * destructor, and report failure through a flag, a count or an invalid descriptor rather than by
 * throwing. The log counter instead keeps its position between calls, so its result builds up over
 * the object's life.
 */
#include "fault_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

namespace zlk::faults {

// The condition is tested before the clock, so it runs at least once even with a zero limit. Time
// spent inside the condition is not cut short.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto until = Clock::now() + limit;;) {
    if (done()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(tasks, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A thread may end between the listing and this open; the read then fails and an empty name is
    // kept.
    std::ifstream in(it->path() / "comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

TmpfsMount::TmpfsMount(std::string dir, size_t bytes) : dir_(std::move(dir)) {
  const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0) {
    mounted_ = true;
  } else {
    // Taken at once, before another call can overwrite errno.
    error_ = std::strerror(errno);
  }
}

TmpfsMount::~TmpfsMount() {
  // Lazily: an agent still running in a mount namespace of its own keeps its copy alive.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool FillUp(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  static const std::string chunk(64 * 1024, 'x');
  bool full = false;
  // Each size is written until it fails, then the next smaller one tries the space left. An error
  // other than ENOSPC ends the whole attempt with false. The file stays behind, since removing it
  // would free the space.
  for (size_t size : {chunk.size(), size_t{4096}, size_t{1}}) {
    for (;;) {
      ssize_t n = ::write(fd, chunk.data(), size);
      if (n > 0) continue;
      full = n < 0 && errno == ENOSPC;
      break;
    }
    if (!full) break;
  }
  ::close(fd);
  return full;
}

bool RaiseDescriptorLimit(rlim_t n) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= n) return true;
  lim.rlim_cur = n;
  // The soft limit may not exceed the hard one. Raising the hard limit needs privilege, without
  // which setrlimit fails.
  if (lim.rlim_max < n) lim.rlim_max = n;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

Connections::~Connections() {
  for (int fd : fds_) ::close(fd);
}

// Stops at the first failure but keeps the connections already made. Repeated calls append to the
// same list.
size_t Connections::Open(const std::string& path, size_t n, const std::string& greeting) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  size_t opened = 0;
  for (size_t i = 0; i < n; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    // Blocking: a full accept queue makes the connect wait for the agent, as a real
    // client would.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    if (!greeting.empty() && ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) < 0) {
      ::close(fd);
      break;
    }
    fds_.push_back(fd);
    ++opened;
  }
  return opened;
}

size_t Connections::ClosedByPeer(size_t n) const {
  size_t closed = 0;
  for (size_t i = 0; i < n && i < fds_.size(); ++i) {
    pollfd p{fds_[i], POLLIN, 0};
    // With a zero timeout, a connection with nothing to report is skipped as still open.
    if (::poll(&p, 1, 0) != 1) continue;
    char buf[256];
    // Only end of stream counts. Pending data is consumed here, up to 256 bytes, and that
    // connection is not counted in this call.
    if (::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT) == 0) ++closed;
  }
  return closed;
}

int LogTail::Count() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  // A log that cannot be opened leaves the earlier count standing.
  if (fd < 0) return count_;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset_);
    if (n <= 0) break;
    offset_ += n;
    partial_.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      // A line counts once however often it holds the needle.
      if (std::string_view(partial_).substr(start, nl - start).find(needle_) != std::string_view::npos)
        ++count_;
    }
    // Keeps the unfinished tail: if one read ends in "Star" and the next brings "ting\n", the
    // joined line is searched whole.
    partial_.erase(0, start);
  }
  ::close(fd);
  return count_;
}

EmptyNetwork::EmptyNetwork() {
  // A child enters a new network namespace and waits to be killed; the namespace stays
  // reachable through the descriptor after the child is gone.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    char ok = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // The read blocks until the child has tried unshare. With the parent's write end closed, a child
  // that dies early gives end of file instead of a hang.
  if (pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1) {
    fd_ = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  }
  ::close(ready[0]);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

EmptyNetwork::~EmptyNetwork() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zlk::faults
