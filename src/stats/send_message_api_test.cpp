/*
 * Runs the upload client against a loopback service and checks the document sent, which replies
 * count as success, the error texts, and how the breaker affects traffic and metrics. The
 * fixture's clock moves only when a test advances it, so the breaker's open time passes without
 * waiting, while the request limit runs in real time. Each test has its own client and service,
 * but the metrics are shared.
 */
#include "stats/send_message_api.hpp"

#include <gtest/gtest.h>

#include "metrics/metrics.hpp"
#include "stats/fake_stats_service_test_util.hpp"
#include "testing/fake_clock.hpp"

namespace zlk::stats {
namespace {

using std::chrono::seconds;
using testing::FakeStatsService;

StatRecord record(std::string message, int64_t retries = 1) {
  return StatRecord{"pam_zelkora info", "203.0.113.7", 77777, std::move(message), 1, retries,
                    1700000000,         "pam_zelkora"};
}

// The member order matters: api_ takes the service's URL and the clock in its constructor, so both
// must be built before it, and it is destroyed before them.
class SendMessageAPITest : public ::testing::Test {
 protected:
  SendMessageAPITest() : api_(service_.BaseURL(), "1.4.2", kDefaultUploadLimit, clock_) {}
  FakeStatsService service_;
  FakeClock clock_;
  SendMessageAPI api_;
  AccountRecord account_{R"({"id":"srv-42","plan":"pro"})", "srv-42"};
};

TEST_F(SendMessageAPITest, PostsTheExactDocument) {
  std::vector<StatRecord> batch = {record("sshd[sshd] s_ip 203.0.113.7 - bob:5f2c res:false", 3),
                                   record("sshd[sshd] s_ip 203.0.113.7 - <admin>&co:e res:true")};
  ASSERT_TRUE(api_.SendStats(account_, batch));
  // SendStats returns only after the reply, so the request is already recorded and no wait is
  // needed.
  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].contentType, "application/json");
  EXPECT_EQ(
      reqs[0].body,
      R"({"rpm_ver":"1.4.2","license":{"id":"srv-42","plan":"pro"},"method":"INCIDENT_LIST","ver":"0.8",)"
      R"("server_id":"srv-42","payload":[)"
      R"({"name":"pam_zelkora info","attackers_ip":"203.0.113.7","rule":77777,)"
      R"("message":"sshd[sshd] s_ip 203.0.113.7 - bob:5f2c res:false","severity":1,"retries":3,)"
      R"("timestamp":1700000000,"plugin_id":"pam_zelkora"},)"
      R"({"name":"pam_zelkora info","attackers_ip":"203.0.113.7","rule":77777,)"
      R"("message":"sshd[sshd] s_ip 203.0.113.7 - \u003cadmin\u003e\u0026co:e res:true","severity":1,)"
      R"("retries":1,"timestamp":1700000000,"plugin_id":"pam_zelkora"}]})");
}

TEST_F(SendMessageAPITest, WithoutServerIdTheMemberIsLeftOut) {
  ASSERT_TRUE(api_.SendStats(AccountRecord{}, {record("m")}));
  std::string body = service_.Requests().at(0).body;
  // A prefix is enough, because server_id would stand between "ver" and "payload".
  EXPECT_TRUE(
      body.starts_with(R"({"rpm_ver":"1.4.2","license":{},"method":"INCIDENT_LIST","ver":"0.8","payload":[)"))
      << body;
}

TEST_F(SendMessageAPITest, EmptyListSendsNothing) {
  Status s = api_.SendStats(account_, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "there is no payload");
  // The error alone would not prove that nothing reached the service.
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(SendMessageAPITest, OnlyStatus200IsSuccess) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // "" = success
  };
  // 201 and 204 show that other 2xx codes are failures. The 204 text ends in a comma and a space
  // because its body is empty.
  const Case cases[] = {
      {200, "anything at all", ""},
      {200, "", ""},
      {201, "created", "error response: 201, created"},
      {204, "", "error response: 204, "},
      {401, "denied", "error response: 401, denied"},
      {500, "internal", "error response: 500, internal"},
  };
  // The last four cases fail in a row: a shared client would open after 401 and answer the 500
  // case with the breaker's refusal.
  for (const auto& c : cases) {
    // A fresh client each time, so earlier failures do not open its breaker.
    SendMessageAPI api(service_.BaseURL(), "v", kDefaultUploadLimit, clock_);
    service_.Reply(c.status, c.body);
    Status s = api.SendStats(account_, {record("m")});
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(s) << c.status << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s) << c.status;
      EXPECT_EQ(s.error().Message(), c.want);
    }
  }
}

TEST_F(SendMessageAPITest, ServiceThatNeverAnswersHitsTheLimit) {
  service_.Hold();
  // A 200 ms client of its own, as the fixture's limit would hold the test for 10 s.
  SendMessageAPI api(service_.BaseURL(), "v", std::chrono::milliseconds(200), clock_);
  Status s = api.SendStats(account_, {record("m")});
  // Comes before the checks, since a failing ASSERT leaves the test at once and the handler would
  // stay held until teardown.
  service_.Release();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().IsTimeout()) << s.error().Message();
  // Only the start is compared; the rest is the transport's own wording.
  EXPECT_TRUE(s.error().Message().starts_with("Post \"" + service_.BaseURL() + "/api/send-message\": "))
      << s.error().Message();
}

TEST_F(SendMessageAPITest, BreakerStopsTrafficAfterThreeFailures) {
  service_.Reply(500, "down");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(api_.SendStats(account_, {record("m")}));
  EXPECT_EQ(api_.BreakerForTest().State(), BreakerState::Open);
  EXPECT_EQ(api_.BreakerForTest().Name(), "SendMessageAPIBreaker");

  // The fixture's 10 s limit gives an open time of 20 s, and at exactly 20 s the breaker still
  // refuses.
  clock_.Advance(seconds(20));
  Status s = api_.SendStats(account_, {record("m")});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "circuit breaker is open");
  // Still the three failed uploads: the refused one never reached the service.
  EXPECT_EQ(service_.Requests().size(), 3u);

  // After the open time the next upload goes out as the trial; its success closes it.
  clock_.Advance(seconds(1));
  // Set before the trial, because another 500 would open the breaker again.
  service_.Reply(200, "");
  EXPECT_TRUE(api_.SendStats(account_, {record("m")}));
  EXPECT_EQ(service_.Requests().size(), 4u);
  EXPECT_EQ(api_.BreakerForTest().State(), BreakerState::Closed);
}

// Uploads are counted by result, the breaker's openings and state shown, and the last
// failure kept with its time for the operator's status.
TEST_F(SendMessageAPITest, UploadsAndBreakerAreCounted) {
  // The client passes no time along with a failure, so the current clock is replaced for the
  // recorded time to match clock_.
  ScopedClock scoped(clock_);
  metrics::AgentMetrics& m = metrics::Agent();
  // Other tests in the same process may have raised these counters, so the checks below compare
  // against their starting values.
  const uint64_t ok = m.statsUploadOk.Value(), failed = m.statsUploadFailed.Value(),
                 refused = m.statsUploadRefused.Value(), openings = m.statsBreakerOpenings.Value();
  EXPECT_TRUE(api_.SendStats(account_, {record("m")}));
  EXPECT_EQ(m.statsBreakerState.Value(), static_cast<int64_t>(metrics::BreakerState::kClosed));
  service_.Reply(500, "down");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(api_.SendStats(account_, {record("m")}));
  // The breaker is open by now, so this fourth upload counts as refused and not as failed: 3
  // failures, 1 refusal, 1 opening.
  EXPECT_FALSE(api_.SendStats(account_, {record("m")}));
  EXPECT_EQ(m.statsUploadOk.Value(), ok + 1);
  EXPECT_EQ(m.statsUploadFailed.Value(), failed + 3);
  EXPECT_EQ(m.statsUploadRefused.Value(), refused + 1);
  EXPECT_EQ(m.statsBreakerOpenings.Value(), openings + 1);
  EXPECT_EQ(m.statsBreakerState.Value(), static_cast<int64_t>(metrics::BreakerState::kOpen));
  metrics::PeerHealth::Last last = m.statsHealth.Read();
  // The refusal came later but did not replace the text of the last real failure.
  EXPECT_EQ(last.error, "error response: 500, down");
  EXPECT_EQ(last.at, UnixSeconds(clock_.Now()));
}

TEST_F(SendMessageAPITest, UnreachableServiceIsATransportFailure) {
  // Nothing is expected to listen on port 1, so the connection fails and no HTTP status is
  // involved.
  SendMessageAPI api("http://127.0.0.1:1", "v", seconds(2), clock_);
  Status s = api.SendStats(account_, {record("m")});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("Post \"http://127.0.0.1:1/api/send-message\": "))
      << s.error().Message();
}

}  // namespace
}  // namespace zlk::stats
