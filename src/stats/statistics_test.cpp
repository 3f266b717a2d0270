#include "stats/statistics.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "stats/fake_stats_service_test_util.hpp"
#include "testing/fake_clock.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::stats {
namespace {

using nlohmann::json;
constexpr int64_t kT0 = 1700000000;

class StatisticsTest : public ::testing::Test {
 protected:
  StatSettings settings() {
    StatSettings s;
    s.apiURL = service_.BaseURL();
    s.version = "1.0";
    s.accountDoc = dir_.Write("account.json", R"({"id":"srv-1"})");
    return s;
  }
  void start() { ASSERT_TRUE(stats_.Start(settings())); }
  void at(int64_t sec) { clock_.Set(FromUnixSeconds(kT0 + sec)); }
  void fail(const std::string& detail, const std::string& ip = "203.0.113.7") {
    stats_.WriteStat(false, "sshd[sshd]", ip, "bob", detail);
  }
  void succeed(const std::string& account = "bob") {
    stats_.WriteStat(true, "dovecot[auth]", "198.51.100.2", account, "e");
  }
  // The payload of each request received so far, as parsed JSON arrays.
  std::vector<json> payloads() {
    std::vector<json> out;
    for (const auto& r : service_.Requests()) out.push_back(json::parse(r.body).at("payload"));
    return out;
  }
  static std::vector<std::string> messages(const json& payload) {
    std::vector<std::string> out;
    for (const auto& r : payload) out.push_back(r.at("message").get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::FakeStatsService service_;
  zlk::testing::TempDir dir_;
  FakeClock clock_{FromUnixSeconds(kT0)};
  Statistics stats_{clock_};
};

TEST_F(StatisticsTest, IdenticalOutcomesMergeIntoRetries) {
  start();
  fail("5f2c");
  at(10);
  fail("5f2c");
  at(20);
  fail("5f2c");
  fail("77aa");  // differs only in detail: a record of its own
  stats_.Stop();

  auto p = payloads();
  ASSERT_EQ(p.size(), 1u);
  ASSERT_EQ(p[0].size(), 2u);
  json merged, single;
  for (const auto& r : p[0]) (r.at("retries") == 3 ? merged : single) = r;
  EXPECT_EQ(merged, json::parse(R"({"name":"pam_zelkora info","attackers_ip":"203.0.113.7","rule":77777,
      "message":"sshd[sshd] s_ip 203.0.113.7 - bob:5f2c res:false","severity":1,"retries":3,
      "timestamp":1700000000,"plugin_id":"pam_zelkora"})"));
  EXPECT_EQ(single.at("message"), "sshd[sshd] s_ip 203.0.113.7 - bob:77aa res:false");
  EXPECT_EQ(single.at("retries"), 1);
  EXPECT_EQ(single.at("timestamp"), kT0 + 20);
  EXPECT_EQ(json::parse(service_.Requests()[0].body).at("server_id"), "srv-1");
}

TEST_F(StatisticsTest, FailureWindowClosesOnTheFirstFailureAfterSixtySeconds) {
  zlk::testing::LogCapture logs;
  start();
  fail("a");  // opens the window
  at(30);
  fail("b");
  at(60);
  fail("c");  // exactly at the window's end: still collecting
  EXPECT_TRUE(service_.Requests().empty());
  at(61);
  fail("d");  // joins the batch and hands it over, with all four
  ASSERT_TRUE(service_.WaitForRequests(1));
  at(62);
  fail("e");  // opens the next window
  at(200);
  fail("f");  // 62 + 60 < 200: closes it
  ASSERT_TRUE(service_.WaitForRequests(2));
  at(201);
  fail("g");
  stats_.Stop();

  auto p = payloads();
  ASSERT_EQ(p.size(), 3u);
  auto key = [](const char* d) {
    return std::string("sshd[sshd] s_ip 203.0.113.7 - bob:") + d + " res:false";
  };
  EXPECT_EQ(messages(p[0]), (std::vector<std::string>{key("a"), key("b"), key("c"), key("d")}));
  EXPECT_EQ(messages(p[1]), (std::vector<std::string>{key("e"), key("f")}));
  EXPECT_EQ(messages(p[2]), (std::vector<std::string>{key("g")}));
  EXPECT_TRUE(logs.Contains("Send stats for 4 records success"));
  EXPECT_TRUE(logs.Contains("Send stats records"));
  EXPECT_TRUE(logs.Contains(key("a")));  // the debug line's "records" field
}

TEST_F(StatisticsTest, KindsHaveTheirOwnBatchesAndWindows) {
  start();
  succeed("alice");  // opens the success window (1800 s)
  at(1);
  fail("x");  // opens the failure window
  at(1800);
  fail("y");  // closes the failure batch only
  ASSERT_TRUE(service_.WaitForRequests(1));
  EXPECT_EQ(messages(payloads()[0]),
            (std::vector<std::string>{"sshd[sshd] s_ip 203.0.113.7 - bob:x res:false",
                                      "sshd[sshd] s_ip 203.0.113.7 - bob:y res:false"}));
  at(1801);
  succeed("alice");  // 0 + 1800 < 1801: closes the success batch
  ASSERT_TRUE(service_.WaitForRequests(2));
  auto p = payloads();
  ASSERT_EQ(p[1].size(), 1u);
  EXPECT_EQ(p[1][0].at("message"), "dovecot[auth] s_ip 198.51.100.2 - alice:e res:true");
  EXPECT_EQ(p[1][0].at("retries"), 2);
  EXPECT_EQ(p[1][0].at("timestamp"), kT0);
  stats_.Stop();
  EXPECT_EQ(service_.Requests().size(), 2u);  // both batches were empty at stop
}

TEST_F(StatisticsTest, StopSendsSuccessesBeforeFailuresAndSkipsEmptyBatches) {
  start();
  fail("x");
  succeed();
  stats_.Stop();
  auto p = payloads();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0][0].at("message"), "dovecot[auth] s_ip 198.51.100.2 - bob:e res:true");
  EXPECT_EQ(p[1][0].at("message"), "sshd[sshd] s_ip 203.0.113.7 - bob:x res:false");
  // Nothing after stop is recorded.
  fail("late");
  EXPECT_FALSE(stats_.Running());
  EXPECT_FALSE(stats_.Start(settings()));  // one start per instance, as one per agent

  Statistics onlyFailures(clock_);
  ASSERT_TRUE(onlyFailures.Start(settings()));
  onlyFailures.WriteStat(false, "s", "192.0.2.1", "u", "d");
  onlyFailures.Stop();
  EXPECT_EQ(service_.Requests().size(), 3u);
}

TEST_F(StatisticsTest, LoopbackV4IsNeverRecordedButV6LoopbackIs) {
  start();
  fail("a", "127.0.0.1");
  stats_.WriteStat(true, "s", "127.0.0.1", "bob", "e");
  at(100);
  fail("b", "127.0.0.1");
  stats_.Stop();
  EXPECT_TRUE(service_.Requests().empty());

  Statistics v6(clock_);
  ASSERT_TRUE(v6.Start(settings()));
  v6.WriteStat(false, "s", "::1", "bob", "a");
  v6.Stop();
  ASSERT_EQ(payloads().size(), 1u);
  EXPECT_EQ(payloads()[0][0].at("attackers_ip"), "::1");
}

TEST_F(StatisticsTest, StatisticsOffRecordsNothingAndStartsNothing) {
  zlk::testing::LogCapture logs;
  StatSettings s = settings();
  s.sendStats = false;
  s.accountDoc = dir_.File("absent.json");  // not even read: no warning
  ASSERT_TRUE(stats_.Start(s));
  EXPECT_FALSE(stats_.Running());
  fail("a");
  at(100);
  fail("b");
  succeed();
  stats_.Stop();
  EXPECT_TRUE(service_.Requests().empty());
  EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(StatisticsTest, FailedUploadIsLoggedAndTheTaskGoesOn) {
  zlk::testing::LogCapture logs;
  service_.Reply(500, "down");
  start();
  fail("a");
  at(61);
  fail("b");
  ASSERT_TRUE(service_.WaitForRequests(1));
  service_.Reply(200, "");
  at(62);
  fail("c");
  stats_.Stop();
  EXPECT_EQ(service_.Requests().size(), 2u);
  EXPECT_TRUE(logs.Contains("Send stats for 2 records error: error response: 500, down")) << logs.Text();
  EXPECT_TRUE(logs.Contains("records_num=2")) << logs.Text();
  EXPECT_TRUE(logs.Contains("Send stats for 1 records success")) << logs.Text();
}

TEST_F(StatisticsTest, MissingAccountDocumentStillUploadsWithEmptyLicense) {
  zlk::testing::LogCapture logs;
  StatSettings s = settings();
  s.accountDoc = dir_.File("absent.json");
  ASSERT_TRUE(stats_.Start(s));
  EXPECT_EQ(logs.Lines().size(), 1u);
  fail("a");
  stats_.Stop();
  json body = json::parse(service_.Requests().at(0).body);
  EXPECT_EQ(body.at("license"), json::object());
  EXPECT_FALSE(body.contains("server_id"));
}

// The statistics service stops answering while a batch is in flight: writers that close
// batches never wait for it (the calls below would hang until the release otherwise);
// closed batches queue up, the oldest making room when the queue is full.
TEST_F(StatisticsTest, WritersNeverWaitForAHungUploadAndTheOldestWaitingBatchIsDropped) {
  zlk::testing::LogCapture logs;
  StatSettings s = settings();
  s.pendingBatches = 2;
  ASSERT_TRUE(stats_.Start(s));
  service_.Hold();
  auto closeBatch = [&](int64_t t, const std::string& detail) {
    at(t);
    fail(detail + "-open");  // opens a window
    at(t + 61);
    fail(detail);  // closes it
  };
  closeBatch(0, "b1");
  ASSERT_TRUE(service_.WaitForRequests(1));  // b1's upload hangs
  closeBatch(100, "b2");
  closeBatch(200, "b3");
  EXPECT_EQ(stats_.DroppedBatches(), 0u);
  closeBatch(300, "b4");  // the queue holds b2 and b3: b2 makes room
  EXPECT_EQ(stats_.DroppedBatches(), 1u);
  EXPECT_TRUE(
      logs.Contains("level=warning msg=\"statistics batch dropped: the upload queue is full\" "
                    "dropped_batches=1"))
      << logs.Text();
  at(400);
  succeed();  // a success batch stays open until the stop
  service_.Release();
  stats_.Stop();

  auto p = payloads();
  ASSERT_EQ(p.size(), 4u);
  auto key = [](const std::string& d) { return "sshd[sshd] s_ip 203.0.113.7 - bob:" + d + " res:false"; };
  EXPECT_EQ(messages(p[0]), (std::vector<std::string>{key("b1"), key("b1-open")}));
  EXPECT_EQ(messages(p[1]), (std::vector<std::string>{key("b3"), key("b3-open")}));
  EXPECT_EQ(messages(p[2]), (std::vector<std::string>{key("b4"), key("b4-open")}));
  EXPECT_EQ(p[3][0].at("message"), "dovecot[auth] s_ip 198.51.100.2 - bob:e res:true");
  EXPECT_EQ(stats_.DroppedBatches(), 1u);  // the stop pushed none out
}

// The stop queues the open batches behind those still waiting and uploads them all, in
// order, before it returns.
TEST_F(StatisticsTest, StopUploadsWaitingAndOpenBatchesInOrder) {
  start();
  service_.Hold();
  fail("a");
  at(61);
  fail("b");  // closes the first batch; its upload hangs
  ASSERT_TRUE(service_.WaitForRequests(1));
  at(62);
  fail("c");
  at(200);
  fail("d");  // closes the second batch: it waits in the queue
  succeed();
  fail("e");  // opens the next failure window
  std::thread stop([&] { stats_.Stop(); });
  service_.Release();
  stop.join();
  auto p = payloads();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[1].size(), 2u);  // c, d
  EXPECT_EQ(p[2][0].at("message"), "dovecot[auth] s_ip 198.51.100.2 - bob:e res:true");
  EXPECT_EQ(p[3][0].at("message"), "sshd[sshd] s_ip 203.0.113.7 - bob:e res:false");
  EXPECT_EQ(stats_.DroppedBatches(), 0u);
}

// A statistics service that never answers holds a stop for the stop limit only: then the
// running upload is cancelled and the batches behind it are dropped and counted.
TEST_F(StatisticsTest, StopCutsAHungUploadShortAtItsLimit) {
  zlk::testing::LogCapture logs;
  StatSettings s = settings();
  s.uploadLimit = std::chrono::minutes(10);  // far beyond the test: only the cancel ends it
  s.stopLimit = std::chrono::seconds(10);
  ASSERT_TRUE(stats_.Start(s));
  service_.Hold();
  fail("a");
  at(61);
  fail("b");  // closes the first batch; its upload hangs
  ASSERT_TRUE(service_.WaitForRequests(1));
  at(62);
  fail("c");
  at(200);
  fail("d");  // closes the second batch: it waits in the queue
  succeed();  // open at the stop
  std::thread stop([&] { stats_.Stop(); });
  bool parked = clock_.WaitForSleepers(1);
  clock_.Advance(std::chrono::seconds(10));
  stop.join();
  ASSERT_TRUE(parked);
  EXPECT_EQ(service_.Requests().size(), 1u);
  EXPECT_EQ(stats_.DroppedBatches(), 2u);
  EXPECT_TRUE(logs.Contains("Send stats for 2 records error: Post \\\"" + service_.BaseURL() +
                            "/api/send-message\\\": cancelled"))
      << logs.Text();
  EXPECT_TRUE(
      logs.Contains("level=warning msg=\"statistics upload cut short at stop: 2 batches dropped\" "
                    "dropped=2"))
      << logs.Text();
  service_.Release();
}

TEST(StatSettingsTest, TakesTheCycleConfigurationAndTheBuildValues) {
  config::Config cfg;
  cfg.SendStats = false;
  cfg.SendStatsSuccessfulAggTime = 900;
  cfg.SendStatsUnsuccessfulAggTime = 30;
  StatSettings s = StatSettingsFrom(cfg, "http://127.0.0.1:9");
  EXPECT_FALSE(s.sendStats);
  EXPECT_EQ(s.successAggTime, std::chrono::seconds(900));
  EXPECT_EQ(s.failureAggTime, std::chrono::seconds(30));
  EXPECT_EQ(s.apiURL, "http://127.0.0.1:9");
  EXPECT_EQ(s.version, settings::kVersion);
  EXPECT_EQ(s.uploadLimit, std::chrono::seconds(10));
  EXPECT_EQ(s.accountDoc, settings::kAccountDoc);
}

}  // namespace
}  // namespace zlk::stats
