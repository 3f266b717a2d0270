// A resolver that answers a name only when the test releases it, as a DNS server that
// never replies holds getaddrinfo. Before it is destroyed the test releases it and waits
// until no lookup runs (platform::WaitLookupsIdleForTest).
// Thread-safety: safe from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/resolver.hpp"

namespace zlk::testing {

class SilentResolver : public platform::Resolver {
 public:
  ~SilentResolver() override { Release(); }

  Result<std::vector<std::string>> LookupHost(const std::string& host) override {
    std::unique_lock lock(mu_);
    ++calls_;
    ++running_;
    if (running_ > maxRunning_) maxRunning_ = running_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    --running_;
    return Fail(Error("lookup " + host + ": no such host"));
  }

  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  // Blocks (on real time, at most `limit`) until `n` lookups are running.
  bool WaitRunning(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return running_ >= n; });
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int MaxRunning() {
    std::lock_guard lock(mu_);
    return maxRunning_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool released_ = false;  // guarded by mu_
  int calls_ = 0;          // guarded by mu_
  int running_ = 0;        // guarded by mu_
  int maxRunning_ = 0;     // guarded by mu_
};

}  // namespace zlk::testing
