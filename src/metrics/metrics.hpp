// Counters, gauges and latency histograms of the agent, and their Prometheus text form.
// The subsystems bump them on their hot paths: each bump is one relaxed atomic add, no lock
// and no allocation; readers (the admin socket, the scraper) see values that may be a few
// increments apart from each other, which a scrape tolerates.
// Thread-safety: every member may be bumped and read from any thread at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zlk::metrics {

class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Bucket bounds in seconds, from 100 microseconds to 10 seconds.
inline constexpr std::array<double, 12> kLatencyBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                          0.01,   0.025,   0.05,   0.1,   1,      10};

class Histogram {
 public:
  void Observe(std::chrono::nanoseconds d);
  // Cumulative counts per bound, then +Inf (the total count).
  std::array<uint64_t, kLatencyBounds.size() + 1> Cumulative() const;
  double SumSeconds() const;

 private:
  std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1> buckets_{};  // not cumulative
  std::atomic<uint64_t> sumNanos_{0};
};

// The process's figures. Counters live for the whole process, across reloads, as
// Prometheus expects of a counter.
struct AgentMetrics {
  // Module requests: "check" by outcome, "failed" and "success" (and successes whose
  // store update failed). Requests refused before a decision are not counted yet.
  Counter checkOk, checkBlockedAccount, checkBlockedIP, checkBlockedPair, checkBlockedBlocklist, checkFailure;
  Counter failedRequests, successRequests, successFailure;
  Counter attemptsRecorded;
  Histogram checkLatency, failedLatency;
};

AgentMetrics& Agent();

// Values read when the exposition is written.
struct Gauges {
  uint64_t connectionsOpen = 0;
  uint64_t workersIdle = 0;
  uint64_t recordsAccount = 0, recordsIP = 0, recordsPair = 0, recordsAutowhitelist = 0;
  bool recordsKnown = false;
};

// The exposition in the Prometheus text format (version 0.0.4) of `m`, the gauges and
// the process's own open descriptors and resident size.
std::string Render(const AgentMetrics& m, const Gauges& g);

}  // namespace zlk::metrics
