// Test doubles for the lifecycle tests: a file system that counts and can fail, a command
// runner that records, and a daemon whose every step is scripted.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lifecycle/daemon.hpp"
#include "platform/app_fs.hpp"
#include "platform/command.hpp"

namespace zlk::lifecycle::testdoubles {

class CountingFs : public platform::AppFsWrapper {
 public:
  CountingFs() : AppFsWrapper(platform::LinuxAppFs()) {}
  Result<std::string> ReadFile(const std::string& path) override {
    ++reads;
    return AppFsWrapper::ReadFile(path);
  }
  Status WriteFile(const std::string& path, std::string_view data, mode_t mode) override {
    ++writes;
    if (failWrites) return Fail(Error::FromErrno(ENOSPC));
    return AppFsWrapper::WriteFile(path, data, mode);
  }
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  std::atomic<bool> failWrites{false};
};

struct Command {
  std::string program;
  std::vector<std::string> args;
  std::chrono::milliseconds limit;
};

class RecordingRunner : public platform::CommandRunner {
 public:
  Status Run(const std::string& program, const std::vector<std::string>& args,
             std::chrono::milliseconds limit) override {
    std::lock_guard lock(mu);
    calls.push_back({program, args, limit});
    return result;
  }
  std::vector<Command> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<Command> calls;  // guarded by mu
  Status result = Ok();
};

// A daemon whose steps append to a shared journal ("start 1", "stop 1", ...) and run
// optional hooks. Made by a factory that numbers the instances.
struct Script {
  std::function<Status(int n, const config::Config&)> onStart;  // default: success
  std::function<Status(int n)> onStop;                          // default: success
  std::function<std::shared_ptr<Notice>(int n)> idle;           // default: Never
  std::vector<std::string> journal;
  int made = 0;
};

class ScriptedDaemon : public Daemon {
 public:
  ScriptedDaemon(Script& s, int n) : s_(s), n_(n) {}
  std::shared_ptr<Notice> IdleDone() override {
    s_.journal.push_back("idle " + std::to_string(n_));
    return s_.idle ? s_.idle(n_) : Notice::Never();
  }
  Status Start(std::shared_ptr<const config::Config> cfg) override {
    s_.journal.push_back("start " + std::to_string(n_));
    return s_.onStart ? s_.onStart(n_, *cfg) : Ok();
  }
  Status Stop() override {
    s_.journal.push_back("stop " + std::to_string(n_));
    return s_.onStop ? s_.onStop(n_) : Ok();
  }

 private:
  Script& s_;
  int n_;
};

inline DaemonFactory FactoryFor(Script& s) {
  return [&s] { return std::make_unique<ScriptedDaemon>(s, ++s.made); };
}

}  // namespace zlk::lifecycle::testdoubles
