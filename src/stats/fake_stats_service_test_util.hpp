// A stand-in for the product's statistics service on loopback, for tests: it records
// every request to "/api/send-message" and answers with the status and body it is told;
// it can hold replies back until released, to keep an upload in flight.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zlk::stats::testing {

struct ReceivedRequest {
  std::string contentType;
  std::string body;
};

class FakeStatsService {
 public:
  FakeStatsService();
  ~FakeStatsService();

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Reply(int status, std::string body);
  // While held, each request waits (up to 30 s) until Release or the end of the service.
  void Hold();
  void Release();
  // Waits (on real time, at most `limit`) until at least n requests have arrived.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<ReceivedRequest> Requests();

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ReceivedRequest> requests_;  // guarded by mu_
  int status_ = 200;                       // guarded by mu_
  std::string body_ = "ok";                // guarded by mu_
  bool held_ = false;                      // guarded by mu_
  bool closing_ = false;                   // guarded by mu_
};

}  // namespace zlk::stats::testing
