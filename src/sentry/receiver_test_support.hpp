// Test peer for the error-reporting service: an HTTP server on loopback that records
// every request, answers like the service, and can hold answers back to play a slow
// service. Also checks an envelope with the Python SDK's parser in a child process.
// Thread-safety: all methods are safe from any thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace sentry_test {

struct Captured {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  std::string Header(const std::string& name) const;
  // The event document of the envelope (its third line).
  nlohmann::json Event() const;
};

class Receiver {
 public:
  Receiver();
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // "http://testkey@127.0.0.1:PORT/42"
  std::string Dsn() const;
  int Port() const { return port_; }
  void SetStatus(int status);
  // Header lines added to every answer (rate-limit answers).
  void SetHeaders(httplib::Headers headers);
  // While held, requests are recorded at once but answered only after Release().
  void Hold();
  void Release();
  // Waits (real time, at most `limit`) until n requests arrived.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<Captured> Requests() const;
  size_t Count() const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Captured> requests_;  // guarded by mu_
  int status_ = 200;                // guarded by mu_
  httplib::Headers headers_;        // guarded by mu_
  bool held_ = false;               // guarded by mu_
};

// A service that a firewall swallows: a loopback port whose connections complete (the
// kernel queues them) but that never reads a request nor answers one.
class BlackHole {
 public:
  BlackHole();
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;
  std::string Dsn() const;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs the Python SDK's envelope parser plus strict framing and shape checks on `body`
// in a child process. Returns "" when it passes, else the checker's complaint.
std::string CheckWithPythonSdk(const std::string& body);

}  // namespace sentry_test
