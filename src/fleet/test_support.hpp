// What the fleet's tests share: the fleet key and local rules they run under, the
// configuration of a fleet on a test's Redis, a fixture with a real redis-server, and the
// bounded wait on real processes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fleet/fleet.hpp"
#include "testing/redis_server.hpp"

namespace zlk::fleet {

using namespace std::chrono_literals;

// Real processes and sockets: poll with a generous bound, never a fixed sleep.
inline bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

constexpr const char* kFleetKey = "fleet-test-key-0123456789abcdef";
// This host's own rules: five-minute IP and account locks, network locks of up to an hour.
constexpr LocalRules kRules{300, 300, 3600};

inline config::FleetConfig fleetConfig(const std::string& socket, const std::string& password = "",
                                       bool shareAccount = false) {
  config::FleetConfig c;
  c.ShareAccount = shareAccount;
  c.Redis = socket;
  c.RedisIsUnix = true;
  c.Password = password;
  c.Name = "t1";
  c.Key = kFleetKey;
  return c;
}

inline int64_t nowSeconds() {
  return UnixSeconds(SystemClock().Now());
}

class FleetRedisTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis.Start()) << "redis-server did not start"; }
  std::unique_ptr<Fleet> startFleet(const std::string& host, FleetOptions options = {},
                                    bool shareAccount = false) {
    options.hostName = host;
    auto f = std::make_unique<Fleet>(fleetConfig(redis.Socket(), "s3cret", shareAccount), kRules, options);
    EXPECT_TRUE(f->Start().has_value());
    return f;
  }
  testing::RedisServer redis{"s3cret"};
};

}  // namespace zlk::fleet
