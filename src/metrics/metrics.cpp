/*
 * Collects the agent's latencies and peer failures, and renders its metrics in the Prometheus text
 * format. Agent() hands out the one process-wide AgentMetrics; Render turns such an object,
 * together with a Gauges value supplied by the caller, into a single string, and reads the
 * descriptor count and resident memory from /proc as it goes. Histograms use relaxed atomics
 * without a lock, so figures in one rendering may be moments apart. PeerHealth guards its fields
 * with a mutex instead, because its text, time and count must match; Render does not print it.
 */
#include "metrics/metrics.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "base/clock.hpp"

namespace zlk::metrics {

// Puts the duration in the first bucket whose bound is not below it, so the bounds must ascend. A
// value equal to a bound stays in that bucket, as the "le" label requires. With bounds 0.1 and
// 0.5, for example, 0.1 s goes to bucket 0, 0.3 s to bucket 1 and 2 s to bucket 2, the extra one
// past the last bound.
void Histogram::Observe(std::chrono::nanoseconds d) {
  // With counting switched off at build time, nothing below runs and the histogram stays as it
  // was.
  if constexpr (!kCounting) return;
  const double s = std::chrono::duration<double>(d).count();
  size_t i = 0;
  while (i < kLatencyBounds.size() && s > kLatencyBounds[i]) ++i;
  // Each bucket holds only its own observations; Cumulative adds them up on reading, so an
  // observation touches one bucket. This and the sum below are two separate steps, and a reader
  // may see the first without the second.
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds 0, because the cast to unsigned would turn it into a huge number. It
  // has still been counted in a bucket.
  sumNanos_.fetch_add(static_cast<uint64_t>(d.count() < 0 ? 0 : d.count()), std::memory_order_relaxed);
}

// Turns the separate counts into running totals: buckets of 3, 0 and 2 give 3, 3 and 5. The last
// element is therefore the number of all observations read.
std::array<uint64_t, kLatencyBounds.size() + 1> Histogram::Cumulative() const {
  std::array<uint64_t, kLatencyBounds.size() + 1> out{};
  uint64_t run = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    run += buckets_[i].load(std::memory_order_relaxed);
    out[i] = run;
  }
  return out;
}

// The sum is kept in whole nanoseconds, so it can be an integer atomic, and becomes seconds only
// here: 1500000000 gives 1.5.
double Histogram::SumSeconds() const {
  return static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
}

void PeerHealth::Failed(std::string_view error) {
  // The clock is read before the lock is taken, so the lock covers only the update of the fields.
  const int64_t at = UnixSeconds(CurrentClock().Now());
  std::lock_guard lock(mu_);
  // Copies the text, so the caller's view need only stay valid during the call.
  last_.error.assign(error);
  last_.at = at;
  ++last_.failures;
}

// Returns a copy made under the lock. A reference would be read after the lock was released, while
// Failed might be changing the text.
PeerHealth::Last PeerHealth::Read() const {
  std::lock_guard lock(mu_);
  return last_;
}

AgentMetrics& Agent() {
  // Built on the first call, which the language makes safe when several threads arrive together;
  // later calls return the same object.
  static AgentMetrics m;
  return m;
}

namespace {

// Writes the two lines that introduce a family, so it must run once per name, before the family's
// samples. The help text goes in unescaped and must therefore hold no line break or backslash.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// One family of counters that differ by the values of their labels.
struct Family {
  // A reference to the caller's string, which must outlive the Family.
  std::string& out;
  std::string_view name;
  // Constructing a Family already writes its header, so the place of the declaration in Render
  // decides where the family appears. Its samples must follow before another family starts.
  Family(std::string& o, std::string_view n, std::string_view help) : out(o), name(n) {
    header(out, name, "counter", help);
  }
  // The labels arrive as finished text and are not escaped. In the format string the doubled
  // braces print one brace each, so the name x, the labels a="b" and the value 3 give x{a="b"} 3.
  void operator()(std::string_view labels, uint64_t v) {
    out += fmt::format("{}{{{}}} {}\n", name, labels, v);
  }
};

// Writes a family that has one sample without labels. The value is signed, so callers cast
// unsigned counters to it.
void single(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            int64_t v) {
  header(out, name, type, help);
  out += fmt::format("{} {}\n", name, v);
}

// Writes one line per bound, then the +Inf bucket, the sum and the count.
void histogram(std::string& out, std::string_view name, std::string_view help, const Histogram& h) {
  header(out, name, "histogram", help);
  // One snapshot serves all the bucket lines and the count, so the count equals the +Inf bucket
  // even while Observe runs. The sum is read later and may already include a newer observation.
  auto c = h.Cumulative();
  for (size_t i = 0; i < kLatencyBounds.size(); ++i) {
    out += fmt::format("{}_bucket{{le=\"{}\"}} {}\n", name, kLatencyBounds[i], c[i]);
  }
  out += fmt::format("{}_bucket{{le=\"+Inf\"}} {}\n", name, c.back());
  out += fmt::format("{}_sum {}\n{}_count {}\n", name, h.SumSeconds(), name, c.back());
}

// Counts the entries of /proc/self/fd, one for each open descriptor. The result is 0 when the
// directory cannot be opened.
uint64_t openFds() {
  uint64_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      // Leaves out the "." and ".." entries; the others are descriptor numbers.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    // The test for zero keeps the unsigned count from wrapping around.
    if (n > 0) --n;  // the directory's own descriptor
  }
  return n;
}

// The second number in statm is the resident size in pages; the first is read only to get past it.
// With 4096-byte pages, 500 pages give 2048000 bytes.
uint64_t residentBytes() {
  unsigned long pages = 0, resident = 0;
  // The "e" asks glibc for close-on-exec, so a program started meanwhile does not inherit the
  // descriptor.
  if (FILE* f = std::fopen("/proc/self/statm", "re")) {
    // If either number is missing the result is 0, not a half-read figure.
    if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

// Appends the families one after another to a single string. Counters are read as their lines are
// written, not all at one instant, so related totals can differ slightly while requests are being
// served.
std::string Render(const AgentMetrics& m, const Gauges& g) {
  std::string out;
  constexpr std::string_view req = "zelkora_pam_module_requests_total";
  header(out, req, "counter", "Module requests answered, by type and outcome.");
  auto line = [&](std::string_view labels, const Counter& c) {
    out += fmt::format("{}{{{}}} {}\n", req, labels, c.Value());
  };
  // Every sample of this family carries the same three labels, with an empty reason where none
  // applies, so queries can group by any of them.
  line(R"(type="check",outcome="ok",reason="")", m.checkOk);
  line(R"(type="check",outcome="blocked",reason="account")", m.checkBlockedAccount);
  line(R"(type="check",outcome="blocked",reason="ip")", m.checkBlockedIP);
  line(R"(type="check",outcome="blocked",reason="pair")", m.checkBlockedPair);
  line(R"(type="check",outcome="blocked",reason="net")", m.checkBlockedNet);
  line(R"(type="check",outcome="blocked",reason="blocklist")", m.checkBlockedBlocklist);
  line(R"(type="check",outcome="blocked",reason="spray")", m.checkBlockedSpray);
  line(R"(type="check",outcome="failure",reason="")", m.checkFailure);
  line(R"(type="failed",outcome="ok",reason="")", m.failedRequests);
  line(R"(type="success",outcome="ok",reason="")", m.successRequests);
  line(R"(type="success",outcome="failure",reason="")", m.successFailure);

  single(out, "zelkora_pam_module_bad_signatures_total", "counter",
         "Module requests refused for a wrong signature: the module and the agent read different keys.",
         m.moduleBadSignatures.Value());

  Family spray(
      out, "zelkora_pam_spray_events_total",
      "The spray rule: passwords marked as sprayed, source addresses locked for a failure with one.");
  spray(R"(event="password_marked")", m.sprayPasswordsMarked.Value());
  spray(R"(event="source_locked")", m.spraySourcesLocked.Value());

  header(out, "zelkora_pam_attempts_recorded_total", "counter", "Failed attempts written to the store.");
  out += fmt::format("zelkora_pam_attempts_recorded_total {}\n", m.attemptsRecorded.Value());

  Family esc(out, "zelkora_pam_lock_escalations_total",
             "Locks that started longer than their rule's lock, for a repeat offender, by rule.");
  esc(R"(rule="ip")", m.lockEscalationsIP.Value());
  esc(R"(rule="pair")", m.lockEscalationsPair.Value());
  esc(R"(rule="net")", m.lockEscalationsNet.Value());

  single(
      out, "zelkora_pam_host_lookups_skipped_total", "counter",
      "Module requests with a host name decided without its address: every worker for name lookups was busy.",
      static_cast<int64_t>(m.hostLookupsSkipped.Value()));

  histogram(out, "zelkora_pam_check_duration_seconds", "Time to answer a check request.", m.checkLatency);
  histogram(out, "zelkora_pam_failed_duration_seconds", "Time to record a failed request.", m.failedLatency);

  Family ftp(out, "zelkora_pam_ftp_logins_total",
             "FTP logins by verdict: refused here, relayed to cPanel (by its answer), relay failed.");
  // Only a relayed login has an answer to name; the other verdicts leave that label empty.
  ftp(R"(verdict="refused",answer="")", m.ftpRefused.Value());
  ftp(R"(verdict="relayed",answer="accepted")", m.ftpAccepted.Value());
  ftp(R"(verdict="relayed",answer="rejected")", m.ftpRejected.Value());
  ftp(R"(verdict="relayed",answer="other")", m.ftpOtherAnswer.Value());
  ftp(R"(verdict="relay_failed",answer="")", m.ftpRelayFailed.Value());
  single(out, "zelkora_pam_ftp_check_timeouts_total", "counter",
         "FTP logins let through unchecked because the checks outran their time limit.",
         static_cast<int64_t>(m.ftpCheckTimeouts.Value()));
  histogram(out, "zelkora_pam_ftp_login_duration_seconds",
            "Time to answer an FTP login, cPanel's part included.", m.ftpLatency);

  Family ipl(out, "zelkora_pam_iplist_queries_total", "IP-list service queries by result.");
  ipl(R"(result="white")", m.iplistWhite.Value());
  ipl(R"(result="not_white")", m.iplistNotWhite.Value());
  ipl(R"(result="error")", m.iplistError.Value());

  Family dns(out, "zelkora_pam_dns_lookups_total", "Blocklist lookups sent to the name server, by result.");
  dns(R"(result="listed")", m.dnsListed.Value());
  dns(R"(result="not_listed")", m.dnsNotListed.Value());
  dns(R"(result="timeout")", m.dnsTimeout.Value());
  dns(R"(result="error")", m.dnsError.Value());
  // A family of its own, because the one above counts lookups sent to the name server and an
  // answer from the cache sends none.
  single(out, "zelkora_pam_dns_cache_hits_total", "counter", "Blocklist checks answered from the cache.",
         static_cast<int64_t>(m.dnsCacheHits.Value()));

  Family up(out, "zelkora_pam_statistics_uploads_total",
            "Statistics uploads by result (refused: not sent, the breaker is open).");
  up(R"(result="ok")", m.statsUploadOk.Value());
  up(R"(result="failed")", m.statsUploadFailed.Value());
  up(R"(result="refused")", m.statsUploadRefused.Value());
  single(out, "zelkora_pam_statistics_breaker_openings_total", "counter",
         "Times the statistics upload breaker opened.", static_cast<int64_t>(m.statsBreakerOpenings.Value()));
  header(out, "zelkora_pam_statistics_breaker_state", "gauge",
         "The statistics upload breaker's state: 1 for the current one.");
  // Read once, before the loop. Reading it for each line could show two current states, or none,
  // if the breaker changed in between.
  const int64_t state = m.statsBreakerState.Value();
  // The numbers must match those stored in statsBreakerState. A stored 1 prints closed 0,
  // half_open 1 and open 0; a number outside the list would print three zeros.
  for (auto [v, name] : {std::pair{0, "closed"}, std::pair{1, "half_open"}, std::pair{2, "open"}}) {
    out += fmt::format("zelkora_pam_statistics_breaker_state{{state=\"{}\"}} {}\n", name, state == v ? 1 : 0);
  }

  Family rep(out, "zelkora_pam_error_reports_total",
             "Error reports: sent, failed upload, dropped unsent (queue full, paused or stopping).");
  rep(R"(result="sent")", m.reportsSent.Value());
  rep(R"(result="failed")", m.reportsFailed.Value());
  rep(R"(result="dropped")", m.reportsDropped.Value());
  single(out, "zelkora_pam_error_reports_queued", "gauge", "Error reports waiting to be sent.",
         m.reportsQueued.Value());

  Family fl(out, "zelkora_pam_fleet_messages_total",
            "Fleet lock messages: published to Redis, received from other hosts, dropped unsent; "
            "unlocks received; dropped on receipt: rejected (did not decode), unsigned, "
            "bad_signature, refused (a lock this host never sets).");
  fl(R"(event="published")", m.fleetPublished.Value());
  fl(R"(event="received")", m.fleetReceived.Value());
  fl(R"(event="dropped")", m.fleetDropped.Value());
  fl(R"(event="unlocked")", m.fleetUnlocked.Value());
  fl(R"(event="rejected")", m.fleetRejected.Value());
  fl(R"(event="unsigned")", m.fleetUnsigned.Value());
  fl(R"(event="bad_signature")", m.fleetBadSignature.Value());
  fl(R"(event="refused")", m.fleetRefused.Value());
  Family fs(out, "zelkora_pam_fleet_spray_total",
            "Shared spray counts: failures sent to them, failures dropped unsent (queue full), "
            "marks of sprayed passwords published, marks received from other hosts.");
  fs(R"(event="sent")", m.fleetSpraySent.Value());
  fs(R"(event="dropped")", m.fleetSprayDropped.Value());
  fs(R"(event="mark_published")", m.fleetSprayPublished.Value());
  fs(R"(event="mark_received")", m.fleetSprayReceived.Value());
  single(out, "zelkora_pam_fleet_oversized_replies_total", "counter",
         "Redis connections the fleet dropped for a reply past its bound.",
         static_cast<int64_t>(m.fleetOversized.Value()));
  Family ft(
      out, "zelkora_pam_fleet_table_changes_total",
      "Fleet table: locks evicted to make room (the soonest to end), new locks refused for want of it.");
  ft(R"(event="evicted")", m.fleetTableEvicted.Value());
  ft(R"(event="refused")", m.fleetTableRefused.Value());
  // Left out altogether when the fleet is off, so a 0 here means a lost connection and not an
  // unused feature. The fleet counters above are printed either way.
  if (g.fleetEnabled) {
    single(out, "zelkora_pam_fleet_connected", "gauge", "1 while the fleet's Redis subscription is up.",
           m.fleetConnected.Value());
  }
  // While the size is unknown the two gauges are absent, since a 0 would read as an empty table.
  if (g.fleetTableKnown) {
    single(out, "zelkora_pam_fleet_table_entries", "gauge",
           "Entries in the fleet's table (locks of other hosts and markers of unlocks).",
           static_cast<int64_t>(g.fleetTableEntries));
    single(out, "zelkora_pam_fleet_table_bytes", "gauge", "Bytes the fleet's table is charged, of its bound.",
           static_cast<int64_t>(g.fleetTableBytes));
  }

  Family pol(out, "zelkora_pam_policy_requests_total",
             "Dovecot policy requests by command and outcome (refused: before any decision).");
  pol(R"(command="allow",outcome="ok")", m.policyAllowOk.Value());
  pol(R"(command="allow",outcome="rejected")", m.policyAllowRejected.Value());
  pol(R"(command="allow",outcome="failure")", m.policyAllowFailure.Value());
  pol(R"(command="report",outcome="failed")", m.policyReportFailed.Value());
  pol(R"(command="report",outcome="success")", m.policyReportSuccess.Value());
  pol(R"(command="report",outcome="ignored")", m.policyReportIgnored.Value());
  // The last three outcomes leave the command empty, so these requests do not count under allow or
  // report.
  pol(R"(command="",outcome="unauthorized")", m.policyUnauthorized.Value());
  pol(R"(command="",outcome="bad_request")", m.policyBadRequest.Value());
  pol(R"(command="",outcome="busy")", m.policyBusy.Value());

  header(out, "zelkora_pam_connections_open", "gauge", "Connections being served.");
  out += fmt::format("zelkora_pam_connections_open {}\n", g.connectionsOpen);
  header(out, "zelkora_pam_workers_idle", "gauge", "Workers waiting for a whole request or a task.");
  out += fmt::format("zelkora_pam_workers_idle {}\n", g.workersIdle);
  // The counts come ready in g, and no scan happens here. Without a known count the family is
  // omitted and no zeros are shown.
  if (g.recordsKnown) {
    header(out, "zelkora_pam_records", "gauge",
           "Records in the store by kind, counted by a scan at most every 10 seconds.");
    out += fmt::format("zelkora_pam_records{{kind=\"account\"}} {}\n", g.recordsAccount);
    out += fmt::format("zelkora_pam_records{{kind=\"ip\"}} {}\n", g.recordsIP);
    out += fmt::format("zelkora_pam_records{{kind=\"pair\"}} {}\n", g.recordsPair);
    out += fmt::format("zelkora_pam_records{{kind=\"autowhitelist\"}} {}\n", g.recordsAutowhitelist);
  }
  // This figure and the memory below are measured during the rendering and do not come from g. If
  // /proc cannot be read they show 0, and the families stay in the output.
  header(out, "zelkora_pam_open_fds", "gauge", "Open file descriptors of the agent.");
  out += fmt::format("zelkora_pam_open_fds {}\n", openFds());
  header(out, "zelkora_pam_resident_memory_bytes", "gauge", "Resident memory of the agent.");
  out += fmt::format("zelkora_pam_resident_memory_bytes {}\n", residentBytes());
  return out;
}

}  // namespace zlk::metrics
