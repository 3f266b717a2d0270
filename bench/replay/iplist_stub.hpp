// The host product's IP-list service for the replay, from its protocol: one framed
// SearchIPRequest in, one framed SearchIPResponse out with every address "not found",
// then close. One thread answers the connections one after the other: the replay asks one
// question at a time, and a thread per connection would cost more than the whole decision.
// Thread-safety: built and destroyed by one thread; serves on a thread of its own.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace zlk::replay {

class IPListStub {
 public:
  explicit IPListStub(std::string path);
  ~IPListStub();
  IPListStub(const IPListStub&) = delete;
  IPListStub& operator=(const IPListStub&) = delete;

  bool Listening() const { return listener_ >= 0; }
  // Queries answered so far.
  uint64_t Answered() const { return answered_.load(); }

 private:
  void serve();
  const std::string path_;
  int listener_ = -1;
  std::atomic<uint64_t> answered_{0};
  std::thread thread_;
};

}  // namespace zlk::replay
