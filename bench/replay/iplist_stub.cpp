/*
 * Accepts connections on a Unix socket one by one and answers each complete request with a
 * not-found entry per address, until the destructor stops the serving thread.
 */
#include "iplist_stub.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include "proto/zido.pb.h"
#include "testing/unix_peer.hpp"

namespace zlk::replay {

IPListStub::IPListStub(std::string path) : path_(std::move(path)) {
  ::unlink(path_.c_str());
  listener_ = testing::ListenUnixAt(path_, 64);
  if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
}

IPListStub::~IPListStub() {
  // Shutdown makes the blocked accept4 fail, so serve returns and join can finish; the close waits
  // until the thread no longer uses the descriptor.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  ::unlink(path_.c_str());
}

void IPListStub::serve() {
  std::string body;
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (testing::ReadFramed(fd, body)) {
      wafdmessage::SearchIPRequest req;
      wafdmessage::SearchIPResponse resp;
      // A body that does not parse still gets a reply, an empty one, and counts as answered.
      if (req.ParseFromString(body)) {
        for (const auto& ip : req.ips()) {
          auto* found = resp.add_ips();
          found->set_ip(ip);
          found->set_category(wafdmessage::CATEGORY_NOT_FOUND);
        }
      }
      testing::WriteAll(fd, testing::Framed(resp.SerializeAsString()));
      answered_.fetch_add(1);
    }
    ::close(fd);
  }
}

}  // namespace zlk::replay
