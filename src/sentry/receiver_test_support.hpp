// Test peer for the error-reporting service: an HTTP server on loopback that records
// every request, answers like the service, and can hold answers back to play a slow
// service. Also checks an envelope with the Python SDK's parser in a child process.
// Thread-safety: all methods are safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/http_server.hpp"

namespace sentry_test {

struct Captured : zlk::testing::HttpRequest {
  // The event document of the envelope (its third line).
  nlohmann::json Event() const;
};

// Answers like the service: {"id":...} with 200, {"detail":...} with any other status.
class Receiver : public zlk::testing::RecordingHttpServer {
 public:
  Receiver();

  // "http://testkey@127.0.0.1:PORT/42"
  std::string Dsn() const;
  void SetStatus(int status);
  std::vector<Captured> Requests() const;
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
