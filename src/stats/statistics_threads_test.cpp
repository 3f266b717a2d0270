#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "stats/fake_stats_service_test_util.hpp"
#include "stats/statistics.hpp"
#include "testing/fake_clock.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::stats {
namespace {

// Many writers close batches of both kinds while uploads are in flight (the first one is
// held back while the writers go on). With room for every batch in the queue, every
// outcome must arrive exactly once.
TEST(StatisticsThreadsTest, NoBatchIsLostOrSentTwiceUnderConcurrentWriters) {
  testing::FakeStatsService service;
  zlk::testing::TempDir dir;
  FakeClock clock;
  StatSettings s;
  s.apiURL = service.BaseURL();
  s.version = "1.0";
  s.accountDoc = dir.Write("account.json", "{}");
  s.successAggTime = std::chrono::seconds(7);
  s.failureAggTime = std::chrono::seconds(5);
  s.pendingBatches = 1000;
  Statistics stats(clock);
  ASSERT_TRUE(stats.Start(s));

  constexpr int kWriters = 4;
  constexpr int kEach = 150;
  service.Hold();
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        if (i % 3 == 0) {
          stats.WriteStat(true, "svc[p]", "192.0.2.1", "user" + id, "e");
        } else {
          stats.WriteStat(false, "svc[p]", "192.0.2.1", "bob", id);
        }
        clock.Advance(std::chrono::seconds(1));
      }
    });
  }
  ASSERT_TRUE(service.WaitForRequests(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  service.Release();
  for (auto& w : writers) w.join();
  stats.Stop();

  std::map<std::string, int> seen;
  size_t records = 0;
  for (const auto& req : service.Requests()) {
    nlohmann::json body = nlohmann::json::parse(req.body);
    for (const auto& r : body.at("payload")) {
      EXPECT_EQ(r.at("retries"), 1);
      ++seen[r.at("message").get<std::string>()];
      ++records;
    }
  }
  EXPECT_EQ(records, size_t{kWriters * kEach});
  EXPECT_EQ(seen.size(), size_t{kWriters * kEach});
  for (int t = 0; t < kWriters; ++t) {
    for (int i = 0; i < kEach; ++i) {
      std::string id = std::to_string(t) + "-" + std::to_string(i);
      std::string key = i % 3 == 0 ? "svc[p] s_ip 192.0.2.1 - user" + id + ":e res:true"
                                   : "svc[p] s_ip 192.0.2.1 - bob:" + id + " res:false";
      EXPECT_EQ(seen[key], 1) << key;
    }
  }
  EXPECT_GT(service.Requests().size(), 10u);  // many batches were closed on the way
}

}  // namespace
}  // namespace zlk::stats
