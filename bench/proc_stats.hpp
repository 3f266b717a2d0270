// Readings of a running process from /proc: resident memory, threads, open descriptors
// and CPU time, for the load generator's report.
// Thread-safety: free functions over /proc; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace zlk::bench {

struct ProcReading {
  int64_t rssKiB = 0;     // VmRSS
  int64_t hwmKiB = 0;     // VmHWM, the peak of VmRSS
  int64_t threads = 0;    // Threads
  int64_t fds = 0;        // entries of /proc/<pid>/fd
  double cpuSeconds = 0;  // user + system time of every thread, ever
};

// Nothing when the process is gone or /proc cannot be read.
std::optional<ProcReading> ReadProc(pid_t pid);

}  // namespace zlk::bench
