/*
 * Serves one POST path on a loopback port from its own thread while a test steers the replies. A
 * handler records its request before it waits for a held reply, so a test can see an upload still
 * in flight. One mutex guards the requests, the reply and the flags.
 */
#include "stats/fake_stats_service_test_util.hpp"

namespace zlk::stats::testing {

FakeStatsService::FakeStatsService() {
  server_.Post("/api/send-message", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    requests_.push_back({req.get_header_value("Content-Type"), req.body});
    cv_.notify_all();
    // The wait gives up mu_, so Reply and Release can get in; after 30 s the answer goes out even
    // if still held.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !held_ || closing_; });
    res.status = status_;
    res.set_content(body_, "text/plain");
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
}

FakeStatsService::~FakeStatsService() {
  {
    std::lock_guard lock(mu_);
    // Without this a held handler would keep the join below waiting for up to 30 s.
    closing_ = true;
  }
  cv_.notify_all();
  server_.stop();
  thread_.join();
}

void FakeStatsService::Reply(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

void FakeStatsService::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void FakeStatsService::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

bool FakeStatsService::WaitForRequests(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

std::vector<ReceivedRequest> FakeStatsService::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace zlk::stats::testing
