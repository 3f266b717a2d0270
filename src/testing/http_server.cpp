#include "testing/http_server.hpp"

namespace zlk::testing {

std::string HttpRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

RecordingHttpServer::RecordingHttpServer(const std::string& pathPattern) {
  server_.Post(pathPattern, [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    requests_.push_back(HttpRequest{req.method, req.path, req.headers, req.body});
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !held_ || closing_; });
    res.status = status_;
    for (const auto& [k, v] : headers_) res.set_header(k, v);
    res.set_content(body_, contentType_);
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
}

RecordingHttpServer::~RecordingHttpServer() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  server_.stop();
  thread_.join();
}

void RecordingHttpServer::Reply(int status, std::string body, std::string contentType) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
  contentType_ = std::move(contentType);
}

void RecordingHttpServer::SetHeaders(httplib::Headers headers) {
  std::lock_guard lock(mu_);
  headers_ = std::move(headers);
}

void RecordingHttpServer::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void RecordingHttpServer::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

bool RecordingHttpServer::WaitForRequests(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

std::vector<HttpRequest> RecordingHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t RecordingHttpServer::Count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

}  // namespace zlk::testing
