// The product's statistics service: a cpp-httplib server that records every POST to
// "/api/send-message" and answers 200, another status, or nothing (hangs until released).
//
// The agent's statistics address is a build setting (loopback, a fixed port). ForAgent()
// therefore serves on that port inside a network namespace of its own, which the agent
// joins (AgentProcess::UseNetwork(NetnsFd())): every test gets its own "127.0.0.1:port"
// and none collides with another or with the host. Unix sockets work across namespaces,
// so the test still reaches the agent's sockets.
// Thread-safety: every member is safe from any thread while the server runs.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zlk::e2e {

class StatsPeer {
 public:
  // On the port of the build's statistics address, in a new network namespace.
  static std::unique_ptr<StatsPeer> ForAgent();
  // On 127.0.0.1, any free port, in this process's network namespace.
  StatsPeer() : StatsPeer(false, 0) {}
  StatsPeer(bool ownNetwork, int port);
  ~StatsPeer();
  StatsPeer(const StatsPeer&) = delete;
  StatsPeer& operator=(const StatsPeer&) = delete;

  bool Ok() const { return ok_; }
  int NetnsFd() const { return netns_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void Reply(int status);
  // While hanging, each request waits (at most 30 s) until Release() or the end.
  void Hang();
  void Release();
  bool WaitForBodies(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::vector<std::string> Bodies();

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  int netns_ = -1;
  bool ok_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;  // guarded by mu_
  int status_ = 200;                 // guarded by mu_
  bool hang_ = false;                // guarded by mu_
  bool closing_ = false;             // guarded by mu_
};

}  // namespace zlk::e2e
