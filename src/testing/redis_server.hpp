// A real redis-server (Debian's) for tests: started in a temporary directory with its own
// configuration (no persistence, no TCP port, a unix socket only), killed or stopped by the
// test, and restartable on the same socket.
// Thread-safety: one test thread drives a RedisServer.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace zlk::testing {

class RedisServer {
 public:
  explicit RedisServer(std::string password = "");
  ~RedisServer();  // kills a server still running
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server and waits (bounded) until it answers PING.
  bool Start();
  void Kill();  // SIGKILL, as a crash
  bool Running() const { return pid_ > 0; }
  const std::string& Socket() const { return socket_; }
  const std::string& Dir() const { return dir_.Path(); }

  // One command on a fresh connection: the reply as text (integers in decimal, nil as
  // nullopt, arrays as their elements joined by '\n'); nullopt too when the server fails.
  std::optional<std::string> Command(const std::vector<std::string>& argv) const;

 private:
  TempDir dir_;
  std::string socket_;
  std::string password_;
  pid_t pid_ = -1;
};

}  // namespace zlk::testing
