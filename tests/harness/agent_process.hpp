// The agent as a child process: a configuration in a temporary directory (every path the
// agent writes lies below it), the built binary started on it, signals, the exit status,
// the log and what /proc says about the process.
//
// The binary's fixed deployment paths (IP-list socket, account document, watchdog file)
// point into one directory of the build tree. When the machine allows it (root, mount
// namespaces), the child gets a private view of the file system in which that directory
// is this test's own, /dev/log leads to the test's syslog peer, /etc/group can be replaced
// and /run/systemd/system can be made to exist; so tests running side by side never see
// each other's peers, and /etc/resolv.conf can name a name server of the test's own.
// Tests that need this check Private() and skip otherwise.
// Thread-safety: one test thread drives an AgentProcess; Stats() and the log readers may be
// called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace zlk::e2e {

struct ProcessStats {
  int threads = 0;
  int fds = 0;
  // The store keeps one descriptor per table file it has read, as many as there are
  // tables (up to its cache's bound): they come and go with compactions, so a leak check
  // looks at the other descriptors, and at table descriptors that outlived their file.
  int tableFds = 0;    // on distinct, existing store table files
  int deletedFds = 0;  // on files that no longer exist
  long rssKiB = 0;
  int OtherFds() const { return fds - tableFds; }
};

class AgentProcess {
 public:
  // The default settings: log file, store, sockets and key file below Dir(); error
  // reporting, statistics, blocklist checks, idle shut-down and the watchdog off.
  AgentProcess();
  ~AgentProcess();  // kills a process still running
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // True when the child can get its private file-system view (see above).
  static bool Private();

  const testing::TempDir& Dir() const { return dir_; }
  std::string File(const std::string& name) const { return dir_.File(name); }
  // Mounted over the build's fixed directory: put the account document here, and the
  // IP-list peer's socket at TestRoot() + "/iplist.sock" (see IPListSocket()).
  std::string TestRoot() const { return dir_.File("root"); }
  std::string IPListSocket() const;
  std::string ModuleSocket() const { return settings_.at("socket"); }
  std::string FtpSocket() const { return settings_.at("cpanel_ftp_auth_in_socket"); }
  std::string CPanelSocket() const { return settings_.at("cpanel_ftp_auth_out_socket"); }
  std::string LogPath() const { return settings_.at("log"); }
  const std::string& Key() const { return key_; }

  // Configuration keys; an empty value is written as "key =" (the key's default).
  void Set(const std::string& key, const std::string& value) { settings_[key] = value; }
  void Unset(const std::string& key) { settings_.erase(key); }
  void SetKey(const std::string& key);  // rewrites the key file
  void WriteConfig() const;             // Start() does this too
  // Writes this text instead of the settings (a broken file, sections ...).
  void SetConfigText(std::string text) { configText_ = std::move(text); }

  // Private view options (take effect at the next start).
  void UseSyslog(const std::string& socketPath) { syslogPath_ = socketPath; }
  void UseGroupFile(const std::string& content) { groupFile_ = content; }
  // The system resolver's configuration (/etc/resolv.conf) the child sees.
  void UseResolvConf(const std::string& content) { resolvConf_ = content; }
  void UseSystemdRuntime() { systemdRuntime_ = true; }
  // Joins the network namespace of this descriptor (see StatsPeer).
  void UseNetwork(int netnsFd) { netnsFd_ = netnsFd; }
  // Programs and arguments put before the binary, e.g. systemd-socket-activate -l ...
  void UseLauncher(std::vector<std::string> args) { launcher_ = std::move(args); }

  // Writes the configuration and starts the process; standard error goes to StderrPath().
  bool Spawn();
  // Spawn() and wait until the run loop reports the agent started.
  bool Start();
  // SIGHUP and wait until the next agent is started.
  bool Reload();
  bool Signal(int sig) const;
  // The exit code (128 + signal when killed), nullopt when still running after `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  ProcessStats Stats() const;

  std::string Log() const;
  std::string Stderr() const;
  std::string StderrPath() const { return dir_.File("stderr.txt"); }
  int CountLog(const std::string& needle) const;
  // Waits (bounded, real time) until the log holds `n` lines containing `needle`.
  bool WaitForLog(const std::string& needle, int n = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Lines of the log that contain `needle`.
  std::vector<std::string> LogLines(const std::string& needle) const;

 private:
  testing::TempDir dir_;
  std::map<std::string, std::string> settings_;
  std::string key_;
  std::optional<std::string> configText_;
  std::optional<std::string> syslogPath_;
  std::optional<std::string> groupFile_;
  std::optional<std::string> resolvConf_;
  bool systemdRuntime_ = false;
  int netnsFd_ = -1;
  std::vector<std::string> launcher_;
  pid_t pid_ = -1;
  int starts_ = 0;  // "Starting zelkora-pam" lines seen so far
};

// Reads a whole file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

}  // namespace zlk::e2e
