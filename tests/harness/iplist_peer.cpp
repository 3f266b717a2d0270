/*
 * Answers length-framed protobuf lookups on a unix socket from a table the test fills. The test's
 * calls and serve() share the table, the mode and the request log, all under mu_.
 */
#include "harness/iplist_peer.hpp"

#include <sys/socket.h>

#include "module/test_peers.hpp"
#include "proto/zido.pb.h"

namespace zlk::e2e {

IPListPeer::IPListPeer(const std::string& path)
    : server_(std::make_unique<module::testpeers::UnixServer>(path, [this](int fd) { serve(fd); })) {}

IPListPeer::~IPListPeer() {
  server_.reset();  // joins the serving threads before the state goes
}

void IPListPeer::SetCategory(const std::string& ip, Category c) {
  std::lock_guard lock(mu_);
  categories_[ip] = c;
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
  if (!module::testpeers::ReadFramed(fd, body)) return;
  wafdmessage::SearchIPRequest req;
  req.ParseFromString(body);
  wafdmessage::SearchIPResponse resp;
  Mode mode;
  {
    // The mode is copied so that the lock is released before any waiting or writing; a hanging
    // connection does not block SetMode() or Requests(). Addresses are logged in every mode, hang
    // and garbage included.
    std::lock_guard lock(mu_);
    mode = mode_;
    for (const auto& ip : req.ips()) {
      requests_.push_back(ip);
      auto it = categories_.find(ip);
      auto* f = resp.add_ips();
      f->set_ip(ip);
      f->set_category(static_cast<wafdmessage::IpCategory>(it == categories_.end() ? kNotFound : it->second));
    }
  }
  switch (mode) {
    case Mode::kHang: module::testpeers::DrainUntilClosed(fd); return;
    case Mode::kGarbage:
      // The explicit 7 keeps the leading zero byte, which would otherwise end the string at once.
      module::testpeers::WriteAll(fd, std::string("\x00\x05\xff\xff\xff\xff\xff", 7));
      return;
    case Mode::kServiceError: resp.set_error("lookup backend down"); break;
    case Mode::kAnswer: break;
  }
  std::string out = resp.SerializeAsString();
  // Big-endian length in two bytes: 300 gives 0x01 0x2c. Responses must stay below 65536 bytes.
  std::string frame{static_cast<char>(out.size() >> 8), static_cast<char>(out.size() & 0xff)};
  module::testpeers::WriteAll(fd, frame + out);
}

}  // namespace zlk::e2e
