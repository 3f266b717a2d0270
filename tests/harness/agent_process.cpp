/*
 * Runs the agent binary as a child process and observes it through its log, its exit status and
 * /proc. Settings collect in memory and reach the disk when Spawn() writes the configuration;
 * Spawn() then fills a ChildPlan and forks, and the child arranges its mounts and network before
 * exec. Readiness comes from the log: Start() and Reload() poll for one start line more than was
 * counted. The pid_ field is positive from a successful fork until WaitExit() reaps the child, and
 * signalling, waiting and statistics test it first.
 */
#include "harness/agent_process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "zlk/settings.hpp"

namespace zlk::e2e {

using namespace std::chrono_literals;

namespace {

constexpr char kStarted[] = "Starting zelkora-pam";

// The build's fixed directory of deployment files (test settings put them all there).
std::string fixedRoot() {
  // Drops the file name from the built-in socket path: "/a/b/iplist.sock" gives "/a/b".
  return std::filesystem::path(settings::kIplistSocket).parent_path().string();
}

// In the child between fork and exec: only system calls, no allocation.
void die(const char* what) {
  // Taken before the first write, which could change errno.
  const char* err = std::strerror(errno);
  (void)!write(2, "e2e child: ", 11);
  (void)!write(2, what, std::strlen(what));
  (void)!write(2, ": ", 2);
  (void)!write(2, err, std::strlen(err));
  (void)!write(2, "\n", 1);
  // Unlike exit(), this runs no atexit handlers and flushes no stdio buffers copied from the
  // parent. WaitExit() reports the failure as 126.
  _exit(126);
}

// Everything the child needs, prepared before fork.
struct ChildPlan {
  bool makePrivate = false;
  std::string testRoot, fixedRoot, devDir, syslogPath, groupFile, resolvConf, stderrPath;
  std::vector<std::string> devNames{"null", "zero", "random", "urandom", "full"};
  // Parallel lists: devSources[i] is bound onto devTargets[i].
  std::vector<std::string> devSources, devTargets;
  std::string devLog;
  bool systemd = false;
  int netnsFd = -1;
  std::vector<std::string> args;
  // Points into the strings of args and ends with a null pointer, so args must not change once
  // this is filled, and a copy of the plan would still point at the original's strings.
  std::vector<char*> argv;
};

void enterPrivateView(const ChildPlan& p) {
  if (unshare(CLONE_NEWNS) != 0) die("unshare");
  // Must precede the other mounts: with shared propagation they would also appear in the host's
  // namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("mount private");
  if (mount(p.testRoot.c_str(), p.fixedRoot.c_str(), nullptr, MS_BIND, nullptr) != 0) die("bind test root");
  // A /dev of our own: the few devices a process uses, and "log" only when a syslog peer
  // listens, so no record ever reaches the host's syslog.
  if (mount("tmpfs", p.devDir.c_str(), "tmpfs", 0, "mode=0755") != 0) die("mount dev");
  for (size_t i = 0; i < p.devSources.size(); ++i) {
    // A bind mount of a device needs an existing file as its target, so an empty one is created
    // first.
    int fd = open(p.devTargets[i].c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) die("create device node");
    close(fd);
    if (mount(p.devSources[i].c_str(), p.devTargets[i].c_str(), nullptr, MS_BIND, nullptr) != 0)
      die("bind device");
  }
  if (!p.syslogPath.empty() && symlink(p.syslogPath.c_str(), p.devLog.c_str()) != 0) die("dev log");
  // MS_REC brings the device binds below devDir along; without it /dev would show the empty
  // placeholder files. This comes after the loop because it hides the host's /dev, where the
  // sources lie.
  if (mount(p.devDir.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0) die("bind dev");
  if (!p.groupFile.empty() && mount(p.groupFile.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
    die("bind group");
  if (!p.resolvConf.empty() &&
      mount(p.resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    die("bind resolv.conf");
  // The tmpfs hides the host's directory for this child only; /run/systemd must already exist as a
  // mount point.
  if (p.systemd) {
    if (mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755") != 0) die("mount run/systemd");
    if (mkdir("/run/systemd/system", 0755) != 0) die("mkdir run/systemd/system");
  }
}

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

AgentProcess::AgentProcess() {
  std::error_code ec;
  // Both ends of the later bind mount must exist. Errors are ignored here and would surface when
  // the child mounts.
  std::filesystem::create_directories(fixedRoot(), ec);
  std::filesystem::create_directories(TestRoot(), ec);
  settings_ = {
      {"log", File("agent.log")},
      {"sentry", "off"},
      {"mod_db_path", File("db")},
      {"socket", File("pam.sock")},
      {"shared_key_file", File("key")},
      {"cpanel_ftp_auth_in_socket", File("ftpin.sock")},
      {"cpanel_ftp_auth_out_socket", File("cpanel.sock")},
      {"whitelisted_users_path", File("users.txt")},
      {"whitelisted_user_ip_path", File("user_ip.txt")},
      {"send_stats", "false"},
      {"RBL_timeout", "0"},
      {"idle_timeout", "0"},
      {"failure_watchdog_enabled", "false"},
  };
  SetKey("e2e-key-" + std::to_string(getpid()));
}

AgentProcess::~AgentProcess() {
  // The guard matters: after WaitExit() pid_ is -1, and kill(-1, ...) would signal every process
  // the caller may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool AgentProcess::Private() {
  static const bool ok = [] {
    if (geteuid() != 0) return false;
    // Tries the mounts in a throwaway child, so the test process keeps its own namespace and the
    // trial mounts vanish with the child. The static runs this once per process.
    pid_t pid = fork();
    if (pid == 0) {
      bool fine = unshare(CLONE_NEWNS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount("tmpfs", "/mnt", "tmpfs", 0, nullptr) == 0;
      _exit(fine ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return ok;
}

std::string AgentProcess::IPListSocket() const {
  // Same file name as the built-in path, but in the test's directory; with the private view the
  // agent finds it at the built-in path.
  return TestRoot() + "/" + std::filesystem::path(settings::kIplistSocket).filename().string();
}

void AgentProcess::SetKey(const std::string& key) {
  key_ = key;
  dir_.Write("key", key);
  // As deployed: readable by the owner and the module's group, never by all.
  std::filesystem::permissions(dir_.File("key"), std::filesystem::perms(0640));
}

void AgentProcess::WriteConfig() const {
  // The custom text replaces the settings entirely, so Set() no longer affects the file. Log()
  // still takes its path from settings_.
  if (configText_) {
    dir_.Write("zlk.ini", *configText_);
    return;
  }
  std::string text = "; written by the end-to-end harness\n";
  for (const auto& [k, v] : settings_) text += k + " = " + v + "\n";
  dir_.Write("zlk.ini", text);
}

bool AgentProcess::Spawn() {
  // A process that has ended still counts as running until WaitExit() reaps it.
  if (pid_ > 0) return false;
  WriteConfig();
  ChildPlan p;
  p.makePrivate = Private();
  p.testRoot = TestRoot();
  p.fixedRoot = fixedRoot();
  p.devDir = File("dev");
  std::filesystem::create_directories(p.devDir);
  for (const auto& n : p.devNames) {
    p.devSources.push_back("/dev/" + n);
    p.devTargets.push_back(p.devDir + "/" + n);
  }
  p.devLog = p.devDir + "/log";
  p.syslogPath = syslogPath_.value_or("");
  if (groupFile_) p.groupFile = dir_.Write("group", *groupFile_);
  if (resolvConf_) p.resolvConf = dir_.Write("resolv.conf", *resolvConf_);
  p.systemd = systemdRuntime_;
  p.netnsFd = netnsFd_;
  p.stderrPath = StderrPath();
  p.args = launcher_;
  // The launcher's words come first, so its program becomes argv[0]; execv does no PATH search, so
  // that must be a path.
  p.args.insert(p.args.end(), {ZLK_AGENT_BINARY, "-f", File("zlk.ini")});
  for (auto& a : p.args) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);

  // Append mode keeps the standard error of earlier starts in the same file.
  int err = open(p.stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(err, 1) < 0 || dup2(err, 2) < 0) die("redirect");
    // Without the private view, the syslog, group, resolver and systemd options have no effect.
    if (p.makePrivate) enterPrivateView(p);
    if (p.netnsFd >= 0 && setns(p.netnsFd, CLONE_NEWNET) != 0) die("setns");
    execv(p.argv[0], p.argv.data());
    die("exec");
  }
  if (err >= 0) close(err);
  if (in >= 0) close(in);
  if (pid < 0) return false;
  pid_ = pid;
  starts_ = CountLog(kStarted);  // a log file kept from an earlier run
  return true;
}

bool AgentProcess::Start() {
  if (!Spawn()) return false;
  if (!WaitForLog(kStarted, starts_ + 1)) return false;
  ++starts_;
  return true;
}

bool AgentProcess::Reload() {
  // Counted before the signal, so a fast restart is not missed: with 1 line now, the wait is for
  // 2.
  int before = CountLog(kStarted);
  if (!Signal(SIGHUP)) return false;
  return WaitForLog(kStarted, before + 1);
}

bool AgentProcess::Signal(int sig) const {
  return pid_ > 0 && kill(pid_, sig) == 0;
}

std::optional<int> AgentProcess::WaitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Forgets the reaped pid, which the system may reuse, and lets Spawn() run again.
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // For example, SIGKILL (9) gives 137.
      return 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

ProcessStats AgentProcess::Stats() const {
  ProcessStats s;
  if (pid_ <= 0) return s;
  std::string proc = "/proc/" + std::to_string(pid_);
  std::istringstream status(ReadFile(proc + "/status"));
  for (std::string line; std::getline(status, line);) {
    // Skips the 8 characters of the label; stoi passes over the blanks that follow.
    if (line.starts_with("Threads:")) s.threads = std::stoi(line.substr(8));
    if (line.starts_with("VmRSS:")) s.rssKiB = std::stol(line.substr(6));
  }
  std::error_code ec;
  std::set<std::string> tables;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++s.fds;
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(it->path(), lec).string();
    // Tested first because a deleted table's link ends in " (deleted)", not ".ldb"; it therefore
    // stays among OtherFds().
    if (target.ends_with(" (deleted)")) {
      ++s.deletedFds;
    } else if (target.ends_with(".ldb") || target.ends_with(".sst")) {
      tables.insert(target);  // a second descriptor on the same table counts as other
    }
  }
  // Two descriptors on one table plus one on the log give fds 3, tableFds 1 and OtherFds() 2.
  s.tableFds = static_cast<int>(tables.size());
  return s;
}

std::string AgentProcess::Log() const {
  auto it = settings_.find("log");
  return it == settings_.end() ? "" : ReadFile(it->second);
}

std::string AgentProcess::Stderr() const {
  return ReadFile(StderrPath());
}

std::vector<std::string> AgentProcess::LogLines(const std::string& needle) const {
  std::vector<std::string> out;
  std::istringstream in(Log());
  // An unfinished last line is returned too, so a match may still be growing.
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

int AgentProcess::CountLog(const std::string& needle) const {
  return static_cast<int>(LogLines(needle).size());
}

bool AgentProcess::WaitForLog(const std::string& needle, int n, std::chrono::milliseconds limit) const {
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    if (CountLog(needle) >= n) return true;
    // A process that ended (a zombie until WaitExit) will write no more.
    siginfo_t info{};
    // WNOWAIT leaves the exit status for WaitExit(), and si_pid stays 0 while the child runs. The
    // log is counted again because the last lines may have arrived after the count above.
    if (pid_ <= 0 || (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                      info.si_pid == pid_))
      return CountLog(needle) >= n;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace zlk::e2e
