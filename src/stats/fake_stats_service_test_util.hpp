// A stand-in for the product's statistics service on loopback, for tests: it records
// every request to "/api/send-message" and answers with the status and body it is told;
// it can hold replies back until released, to keep an upload in flight. A view of the
// shared recording server that keeps the statistics tests' own names.
#pragma once

#include <string>
#include <vector>

#include "testing/http_server.hpp"

namespace zlk::stats::testing {

struct ReceivedRequest {
  std::string contentType;
  std::string body;
};

class FakeStatsService : public zlk::testing::RecordingHttpServer {
 public:
  FakeStatsService() : RecordingHttpServer("/api/send-message") {}
  void Reply(int status, std::string body) { RecordingHttpServer::Reply(status, std::move(body)); }
  std::vector<ReceivedRequest> Requests() {
    std::vector<ReceivedRequest> out;
    for (auto& r : RecordingHttpServer::Requests())
      out.push_back({r.Header("Content-Type"), std::move(r.body)});
    return out;
  }
};

}  // namespace zlk::stats::testing
