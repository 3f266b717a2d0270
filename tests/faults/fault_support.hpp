// What the fault tests need beyond the end-to-end harness: a small tmpfs mounted for the
// length of a test, a descriptor limit raised for floods, many raw client connections, a
// network namespace with nobody in it, and bounded waits on the agent's /proc figures.
// Thread-safety: each object belongs to the test thread that made it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zlk::faults {

using Clock = std::chrono::steady_clock;

// Milliseconds since `start`.
inline long long ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Polls `done` every 20 ms until it holds or `limit` passes; true when it held.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

// The names of a process's threads, sorted, for failure messages.
std::string ThreadNames(pid_t pid);

// A tmpfs of `bytes` mounted at an existing directory, unmounted (lazily) by the destructor.
class TmpfsMount {
 public:
  TmpfsMount(std::string dir, size_t bytes);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool Mounted() const { return mounted_; }
  // Why the mount failed (errno text), empty when mounted.
  const std::string& Error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// Writes `path` until the file system reports ENOSPC, finishing with single bytes so not
// even a partly used page is left; true when the file system is full.
bool FillUp(const std::string& path);

// Raises this process's descriptor limit (soft and, when needed, hard) to at least `n`;
// children started afterwards inherit it. False when it cannot be had.
bool RaiseDescriptorLimit(rlim_t n);

// Client connections to a unix stream socket, closed by the destructor.
class Connections {
 public:
  Connections() = default;
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  // Opens `n` connections and writes `greeting` (if any) on each; returns how many opened.
  size_t Open(const std::string& path, size_t n, const std::string& greeting = "");
  size_t Size() const { return fds_.size(); }
  // How many of the first `n` connections the agent has closed (a read sees end of stream).
  size_t ClosedByPeer(size_t n) const;

 private:
  std::vector<int> fds_;
};

// Counts lines holding a text in a growing log file, reading only what was added since
// the last call (a busy agent's log grows by megabytes; rereading it whole would be the
// test's main cost).
class LogTail {
 public:
  LogTail(std::string path, std::string needle) : path_(std::move(path)), needle_(std::move(needle)) {}
  // Lines with the needle so far.
  int Count();

 private:
  std::string path_;
  std::string needle_;
  long long offset_ = 0;
  std::string partial_;  // a last line not yet ended
  int count_ = 0;
};

// A network namespace without any server (its loopback not even up), for an agent that
// must find the statistics service missing. Valid() false when namespaces are not allowed.
class EmptyNetwork {
 public:
  EmptyNetwork();
  ~EmptyNetwork();
  EmptyNetwork(const EmptyNetwork&) = delete;
  EmptyNetwork& operator=(const EmptyNetwork&) = delete;
  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace zlk::faults
