#include "harness/stats_peer.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "zlk/settings.hpp"

namespace zlk::e2e {

namespace {

// A new network namespace has its loopback interface down.
bool loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

}  // namespace

std::unique_ptr<StatsPeer> StatsPeer::ForAgent() {
  std::string url = settings::kStatsUrl;
  int port = std::atoi(url.substr(url.rfind(':') + 1).c_str());
  return std::make_unique<StatsPeer>(true, port);
}

StatsPeer::StatsPeer(bool ownNetwork, int port) : port_(port) {
  server_.Post("/api/send-message", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    bodies_.push_back(req.body);
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !hang_ || closing_; });
    res.status = status_;
    res.set_content("ok", "text/plain");
  });
  std::promise<bool> ready;
  auto bound = ready.get_future();
  // The namespace belongs to the thread that made it; the server and its workers run on
  // that thread and its children.
  thread_ = std::thread([this, ownNetwork, &ready] {
    if (ownNetwork) {
      if (::unshare(CLONE_NEWNET) != 0 || !loopbackUp()) return ready.set_value(false);
      netns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }
    bool ok = port_ > 0 ? server_.bind_to_port("127.0.0.1", port_)
                        : (port_ = server_.bind_to_any_port("127.0.0.1")) > 0;
    ready.set_value(ok);
    if (ok) server_.listen_after_bind();
  });
  ok_ = bound.get();
  while (ok_ && !server_.is_running()) std::this_thread::yield();
}

StatsPeer::~StatsPeer() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  server_.stop();
  thread_.join();
  if (netns_ >= 0) ::close(netns_);
}

void StatsPeer::Reply(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

void StatsPeer::Hang() {
  std::lock_guard lock(mu_);
  hang_ = true;
}

void StatsPeer::Release() {
  {
    std::lock_guard lock(mu_);
    hang_ = false;
  }
  cv_.notify_all();
}

bool StatsPeer::WaitForBodies(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return bodies_.size() >= n; });
}

std::vector<std::string> StatsPeer::Bodies() {
  std::lock_guard lock(mu_);
  return bodies_;
}

}  // namespace zlk::e2e
