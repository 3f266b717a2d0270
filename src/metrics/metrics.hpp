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
#include <mutex>
#include <string>
#include <string_view>

namespace zlk::metrics {

// A build with ZLK_METRICS_OFF (the benchmark's floor for counting) makes every bump
// nothing; the exposition then shows zeros.
#ifdef ZLK_METRICS_OFF
inline constexpr bool kCounting = false;
#else
inline constexpr bool kCounting = true;
#endif

class Counter {
 public:
  void Inc(uint64_t n = 1) {
    if constexpr (kCounting) v_.fetch_add(n, std::memory_order_relaxed);
  }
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

// A gauge that its owner sets (a state, a queue length).
class Gauge {
 public:
  void Set(int64_t v) {
    if constexpr (kCounting) v_.store(v, std::memory_order_relaxed);
  }
  void Add(int64_t d) {
    if constexpr (kCounting) v_.fetch_add(d, std::memory_order_relaxed);
  }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// The last failure of one peer, for the operator's status. Written only when a request
// to the peer failed: a short lock then, never on the path of a request that went well.
class PeerHealth {
 public:
  // Records `error` at the process clock's now.
  void Failed(std::string_view error);
  struct Last {
    std::string error;  // empty: no failure since the start
    int64_t at = 0;     // Unix seconds
    uint64_t failures = 0;
  };
  Last Read() const;

 private:
  mutable std::mutex mu_;
  Last last_;  // guarded by mu_
};

// The statistics breaker's states, in the order of the state gauge.
enum class BreakerState { kClosed = 0, kHalfOpen = 1, kOpen = 2 };

// The process's figures. Counters live for the whole process, across reloads, as
// Prometheus expects of a counter.
struct AgentMetrics {
  // Module requests: "check" by outcome, "failed" and "success" (and successes whose
  // store update failed). Requests refused before a decision are not counted yet.
  Counter checkOk, checkBlockedAccount, checkBlockedIP, checkBlockedPair, checkBlockedBlocklist, checkFailure;
  Counter checkBlockedSpray;  // a sprayed password from a place new to the account
  // The spray rule: passwords marked sprayed, sources locked for a failure with one.
  Counter sprayPasswordsMarked, spraySourcesLocked;
  Counter checkBlockedNet;  // refused by the network rule
  Counter failedRequests, successRequests, successFailure;
  Counter attemptsRecorded;
  // Module requests refused for a wrong signature.
  Counter moduleBadSignatures;
  // Locks that started longer than the rule's own lock (a repeat offender), by rule.
  Counter lockEscalationsIP, lockEscalationsPair, lockEscalationsNet;
  // Module requests with a host name decided without its address: every worker for
  // requests that wait on a name lookup was busy.
  Counter hostLookupsSkipped;
  Histogram checkLatency, failedLatency;

  // FTP logins: refused here; relayed to cPanel, by its answer; whose relay failed (no
  // answer reached the daemon). Logins whose checks outran their time limit were let
  // through and are counted again among the relayed ones.
  Counter ftpRefused, ftpAccepted, ftpRejected, ftpOtherAnswer, ftpRelayFailed, ftpCheckTimeouts;
  Histogram ftpLatency;
  // IP-list service queries by answer.
  Counter iplistWhite, iplistNotWhite, iplistError;
  // Blocklist lookups sent to the name server, by answer, and checks served from the cache.
  Counter dnsListed, dnsNotListed, dnsTimeout, dnsError, dnsCacheHits;
  // Statistics uploads: accepted, failed, refused by the open breaker; breaker openings.
  Counter statsUploadOk, statsUploadFailed, statsUploadRefused, statsBreakerOpenings;
  Gauge statsBreakerState;  // a BreakerState
  // Error reports: uploaded, failed upload, dropped before an upload; and queued now.
  Counter reportsSent, reportsFailed, reportsDropped;
  Gauge reportsQueued;
  // Fleet locks: published to Redis, taken from other hosts, lost to a full queue.
  Counter fleetPublished, fleetReceived, fleetDropped;
  // Fleet messages dropped: did not decode, not signed, signed with another key, a lock
  // this host would never set (a subject that is not an address, an address never
  // locked); unlocks taken from other hosts.
  Counter fleetRejected, fleetUnsigned, fleetBadSignature, fleetRefused, fleetUnlocked;
  // Redis connections dropped for a reply past its bound.
  Counter fleetOversized;
  // The fleet's table: locks evicted to make room, locks refused for want of it.
  Counter fleetTableEvicted, fleetTableRefused;
  // Shared spray counts: failures added to them, failures lost to a full queue, marks
  // of passwords published (a count reached the threshold), marks taken from other hosts.
  Counter fleetSpraySent, fleetSprayDropped, fleetSprayPublished, fleetSprayReceived;
  Gauge fleetConnected;
  // Dovecot's policy requests: "allow" by answer, "report" by what it recorded (ignored:
  // a login the policy itself refused), and requests refused before any decision.
  Counter policyAllowOk, policyAllowRejected, policyAllowFailure;
  Counter policyReportFailed, policyReportSuccess, policyReportIgnored;
  Counter policyUnauthorized, policyBadRequest, policyBusy;

  // The module's last refused request is kept like a peer's failure.
  PeerHealth iplistHealth, blocklistHealth, statsHealth, reportsHealth, fleetHealth, moduleHealth;
};

AgentMetrics& Agent();

// Values read when the exposition is written.
struct Gauges {
  uint64_t connectionsOpen = 0;
  uint64_t workersIdle = 0;
  uint64_t recordsAccount = 0, recordsIP = 0, recordsPair = 0, recordsAutowhitelist = 0;
  bool recordsKnown = false;
  bool fleetEnabled = false;  // the fleet's connection gauge is shown only when configured
  bool fleetTableKnown = false;
  uint64_t fleetTableEntries = 0, fleetTableBytes = 0;
};

// The exposition in the Prometheus text format (version 0.0.4) of `m`, the gauges and
// the process's own open descriptors and resident size.
std::string Render(const AgentMetrics& m, const Gauges& g);

}  // namespace zlk::metrics
