/*
 * Bumps counters and histograms, reads them back, and checks the text that Render makes of them.
 * Each test builds its own AgentMetrics or Histogram instead of calling Agent(), so the expected
 * figures start from zero and the tests may run in any order. The rendered text is searched for
 * exact sample lines first, then given whole to promtool where that is installed.
 */
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "testing/temp_dir.hpp"

namespace zlk::metrics {
namespace {

// Bumps from many threads at once are all counted (and TSan sees no race).
TEST(MetricsTest, ConcurrentBumpsAreAllCounted) {
  AgentMetrics m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        m.checkOk.Inc();
        // Durations run from 0 to 299 microseconds, so the threads meet on several buckets and not
        // just one.
        m.checkLatency.Observe(std::chrono::microseconds(i % 300));
      }
    });
  }
  // Relaxed adds order nothing by themselves; the joins are what make the totals final before they
  // are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.checkOk.Value(), 40000u);
  EXPECT_EQ(m.checkLatency.Cumulative().back(), 40000u);
}

TEST(MetricsTest, HistogramBucketsAreCumulativeAndBoundsInclusive) {
  Histogram h;
  h.Observe(std::chrono::microseconds(100));  // exactly the first bound
  h.Observe(std::chrono::microseconds(101));
  h.Observe(std::chrono::seconds(20));  // beyond the last bound
  auto c = h.Cumulative();
  EXPECT_EQ(c[0], 1u);
  EXPECT_EQ(c[1], 2u);
  // The last finite bound, 10 s: the 20 s observation appears only in the +Inf entry after it.
  EXPECT_EQ(c[kLatencyBounds.size() - 1], 2u);
  EXPECT_EQ(c.back(), 3u);
  EXPECT_NEAR(h.SumSeconds(), 20.000201, 1e-9);
}

TEST(MetricsTest, RenderNamesEachFamilyOnceWithItsType) {
  AgentMetrics m;
  m.checkBlockedPair.Inc(3);
  std::string text = Render(m, Gauges{});
  EXPECT_NE(
      text.find("zelkora_pam_module_requests_total{type=\"check\",outcome=\"blocked\",reason=\"pair\"} 3\n"),
      std::string::npos);
  EXPECT_NE(text.find("# TYPE zelkora_pam_check_duration_seconds histogram\n"), std::string::npos);
  EXPECT_NE(text.find("zelkora_pam_check_duration_seconds_bucket{le=\"+Inf\"} 0\n"), std::string::npos);
  EXPECT_EQ(text.find("zelkora_pam_records"), std::string::npos);  // unknown counts are left out
  EXPECT_EQ(text.back(), '\n');
}

// Every family, the conditional ones included, as promtool (Debian's prometheus package)
// reads it: names, types, help texts, label sets and histogram rules.
TEST(MetricsTest, WholeExpositionPassesPromtool) {
  AgentMetrics m;
  m.ftpAccepted.Inc();
  m.ftpLatency.Observe(std::chrono::milliseconds(3));
  m.statsBreakerState.Set(static_cast<int64_t>(BreakerState::kOpen));
  Gauges g;
  g.recordsKnown = true;
  g.fleetEnabled = true;
  const std::string text = Render(m, g);
  EXPECT_NE(text.find("zelkora_pam_statistics_breaker_state{state=\"open\"} 1\n"), std::string::npos);
  // The gauge was never set, hence 0; the line is there because fleetEnabled is true.
  EXPECT_NE(text.find("zelkora_pam_fleet_connected 0\n"), std::string::npos);
  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  testing::TempDir dir;
  const std::string path = dir.Write("metrics.txt", text);
  const std::string cmd = "/usr/bin/promtool check metrics < " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) said.append(buf, n);
  // The pipe was read to its end first, so promtool cannot stall on a full pipe; 0 means it exited
  // normally with status 0.
  EXPECT_EQ(pclose(p), 0) << said;
}

}  // namespace
}  // namespace zlk::metrics
