// Running an external program: an argument list (no shell), empty standard input, output
// discarded, and a time limit after which the program (with its process group) is killed.
// Thread-safety: the implementations are safe from any thread; a scoped override is
// installed and removed by a test while no other thread uses the seam.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/seam.hpp"

namespace zlk::platform {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `program` with `args` (argv[1]...) and waits at most `limit` for it to end.
  // Success only for exit status 0; otherwise an error: it could not start, "exit status N",
  // "signal: NAME", or a time-out error (IsTimeout) once the program was killed at the limit.
  virtual Status Run(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit) = 0;
};

// Forwards every call to another CommandRunner, so a test double overrides only what it needs.
class CommandRunnerWrapper : public CommandRunner {
 public:
  explicit CommandRunnerWrapper(CommandRunner& target) : target_(target) {}
  Status Run(const std::string& program, const std::vector<std::string>& args,
             std::chrono::milliseconds limit) override {
    return target_.Run(program, args, limit);
  }

 private:
  CommandRunner& target_;
};

// The real implementation (posix_spawn; stdin, stdout and stderr on /dev/null).
CommandRunner& LinuxCommandRunner();
// The process-wide seam: LinuxCommandRunner() unless a test installed another.
CommandRunner& CurrentCommandRunner();

extern SeamSlot<CommandRunner*> commandRunnerSeam;
using ScopedCommandRunner = ScopedOverride<commandRunnerSeam>;

}  // namespace zlk::platform
