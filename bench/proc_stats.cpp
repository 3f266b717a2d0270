/*
 * Turns the /proc entries of one process into a ProcReading. ReadProc takes memory and threads
 * from the status file, then CPU time from cpuSeconds and descriptors from countFds. These are
 * read one after another, so the values are not a single snapshot.
 */
#include "proc_stats.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zlk::bench {

namespace {

// utime and stime, fields 14 and 15 of /proc/<pid>/stat, in clock ticks. The command
// name (field 2) may hold spaces, so counting starts after its closing parenthesis.
std::optional<double> cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The last ')' is sought because the name may itself contain one. In "42 (a) b) S 1", close + 2
  // lands on "S", field 3, where the loop starts counting.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int64_t countFds(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int64_t n = 0;
  while (dirent* e = readdir(d)) {
    // Skips "." and "..".
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

std::optional<ProcReading> ReadProc(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  ProcReading r;
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> r.rssKiB;
    } else if (key == "VmHWM:") {
      in >> r.hwmKiB;
    } else if (key == "Threads:") {
      in >> r.threads;
    }
    // Drops the rest of the line, such as the "kB" unit, so the next word read is a key.
    in.ignore(1 << 12, '\n');
  }
  auto cpu = cpuSeconds(pid);
  if (!cpu) return std::nullopt;
  r.cpuSeconds = *cpu;
  r.fds = countFds(pid);
  return r;
}

}  // namespace zlk::bench
