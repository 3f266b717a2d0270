/*
 * One background thread binds and runs the server, and the constructor returns once it is running
 * or its setup has failed. The handler and the test share the recorded requests and the reply
 * settings under mu_. A handler records first, then waits while held, and only then reads the
 * settings, so a Reply() made during a hold shapes the held answer.
 */
#include "testing/http_server.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>

namespace zlk::testing {

namespace {

// A new network namespace has its loopback interface down.
bool loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first so that setting IFF_UP keeps those already there.
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

}  // namespace

std::string HttpRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::unique_ptr<RecordingHttpServer> RecordingHttpServer::InOwnNetwork(const std::string& pathPattern,
                                                                       int port) {
  return std::unique_ptr<RecordingHttpServer>(new RecordingHttpServer(pathPattern, true, port));
}

RecordingHttpServer::RecordingHttpServer(const std::string& pathPattern, bool ownNetwork, int port)
    : port_(port) {
  server_.Post(pathPattern, [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    requests_.push_back(HttpRequest{req.method, req.path, req.headers, req.body});
    cv_.notify_all();
    // The wait gives up mu_, so further requests are recorded and Release() can run while this one
    // is held.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !held_ || closing_; });
    res.status = status_;
    for (const auto& [k, v] : headers_) res.set_header(k, v);
    res.set_content(body_, contentType_);
  });
  // The logger runs when an answer goes out, so a held request is in Count() before it is in
  // Contacts().
  server_.set_logger([this](const httplib::Request&, const httplib::Response&) { ++contacts_; });
  std::promise<bool> ready;
  auto bound = ready.get_future();
  // A namespace belongs to the thread that made it; the server and its workers run on
  // that thread and its children.
  thread_ = std::thread([this, ownNetwork, &ready] {
    if (ownNetwork) {
      if (::unshare(CLONE_NEWNET) != 0 || !loopbackUp()) return ready.set_value(false);
      // thread-self, because after unshare the process's other threads are still in the old
      // namespace, which /proc/self would name.
      netns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }
    bool ok = port_ > 0 ? server_.bind_to_port("127.0.0.1", port_)
                        : (port_ = server_.bind_to_any_port("127.0.0.1")) > 0;
    ready.set_value(ok);
    if (ok) server_.listen_after_bind();
  });
  // stop() does nothing to a server that is not running yet, so returning earlier could leave a
  // quick destructor joining a thread that then starts to listen.
  ok_ = bound.get();
  while (ok_ && !server_.is_running()) std::this_thread::yield();
}

RecordingHttpServer::~RecordingHttpServer() {
  {
    // Set before stop() and join(), or a handler under Hold() would keep the join waiting for up
    // to 30 s.
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  server_.stop();
  thread_.join();
  if (netns_ >= 0) ::close(netns_);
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

// Requests under Hold() count too, as they are recorded before they wait.
bool RecordingHttpServer::WaitForRequests(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

std::vector<HttpRequest> RecordingHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> RecordingHttpServer::Bodies() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.push_back(r.body);
  return out;
}

size_t RecordingHttpServer::Count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

}  // namespace zlk::testing
