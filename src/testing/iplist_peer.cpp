/*
 * Each connection to the socket is handed to serve, which reads one framed request, looks its
 * addresses up in the scripted table and answers according to the mode set at that moment.
 */
#include "testing/iplist_peer.hpp"

#include "proto/zido.pb.h"

namespace zlk::testing {

IPListPeer::IPListPeer(const std::string& path) : server_(path, [this](int fd) { serve(fd); }) {}

IPListPeer::~IPListPeer() = default;

void IPListPeer::SetCategory(const std::string& ip, Category c) {
  std::lock_guard lock(mu_);
  categories_[ip] = c;
}

void IPListPeer::SetDefaultCategory(Category c) {
  std::lock_guard lock(mu_);
  default_ = c;
}

void IPListPeer::SetMode(Mode m) {
  std::lock_guard lock(mu_);
  mode_ = m;
}

std::vector<std::string> IPListPeer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void IPListPeer::serve(int fd) {
  std::string body;
  if (!ReadFramed(fd, body)) return;
  wafdmessage::SearchIPRequest req;
  req.ParseFromString(body);
  wafdmessage::SearchIPResponse resp;
  Mode mode;
  {
    // The lock ends before anything is sent, so a hanging exchange does not block the setters or
    // Requests().
    std::lock_guard lock(mu_);
    mode = mode_;
    for (const auto& ip : req.ips()) {
      requests_.push_back(ip);
      auto it = categories_.find(ip);
      auto* f = resp.add_ips();
      f->set_ip(ip);
      f->set_category(static_cast<wafdmessage::IpCategory>(it == categories_.end() ? default_ : it->second));
    }
  }
  switch (mode) {
    case Mode::kHang: DrainUntilClosed(fd); return;
    // The prefix 00 05 matches the five bytes after it, so the frame is whole but its body does
    // not parse. The size 7 is passed because the literal starts with a zero byte, which would
    // otherwise end it.
    case Mode::kGarbage: WriteAll(fd, std::string("\x00\x05\xff\xff\xff\xff\xff", 7)); return;
    case Mode::kServiceError: resp.set_error("lookup backend down"); break;
    case Mode::kAnswer: break;
  }
  WriteAll(fd, Framed(resp.SerializeAsString()));
}

}  // namespace zlk::testing
