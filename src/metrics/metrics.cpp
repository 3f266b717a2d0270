#include "metrics/metrics.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

namespace zlk::metrics {

void Histogram::Observe(std::chrono::nanoseconds d) {
  const double s = std::chrono::duration<double>(d).count();
  size_t i = 0;
  while (i < kLatencyBounds.size() && s > kLatencyBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(static_cast<uint64_t>(d.count() < 0 ? 0 : d.count()), std::memory_order_relaxed);
}

std::array<uint64_t, kLatencyBounds.size() + 1> Histogram::Cumulative() const {
  std::array<uint64_t, kLatencyBounds.size() + 1> out{};
  uint64_t run = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    run += buckets_[i].load(std::memory_order_relaxed);
    out[i] = run;
  }
  return out;
}

double Histogram::SumSeconds() const {
  return static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
}

AgentMetrics& Agent() {
  static AgentMetrics m;
  return m;
}

namespace {

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void histogram(std::string& out, std::string_view name, std::string_view help, const Histogram& h) {
  header(out, name, "histogram", help);
  auto c = h.Cumulative();
  for (size_t i = 0; i < kLatencyBounds.size(); ++i) {
    out += fmt::format("{}_bucket{{le=\"{}\"}} {}\n", name, kLatencyBounds[i], c[i]);
  }
  out += fmt::format("{}_bucket{{le=\"+Inf\"}} {}\n", name, c.back());
  out += fmt::format("{}_sum {}\n{}_count {}\n", name, h.SumSeconds(), name, c.back());
}

uint64_t openFds() {
  uint64_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    if (n > 0) --n;  // the directory's own descriptor
  }
  return n;
}

uint64_t residentBytes() {
  unsigned long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "re")) {
    if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

std::string Render(const AgentMetrics& m, const Gauges& g) {
  std::string out;
  constexpr std::string_view req = "zelkora_pam_module_requests_total";
  header(out, req, "counter", "Module requests answered, by type and outcome.");
  auto line = [&](std::string_view labels, const Counter& c) {
    out += fmt::format("{}{{{}}} {}\n", req, labels, c.Value());
  };
  line(R"(type="check",outcome="ok",reason="")", m.checkOk);
  line(R"(type="check",outcome="blocked",reason="account")", m.checkBlockedAccount);
  line(R"(type="check",outcome="blocked",reason="ip")", m.checkBlockedIP);
  line(R"(type="check",outcome="blocked",reason="pair")", m.checkBlockedPair);
  line(R"(type="check",outcome="blocked",reason="blocklist")", m.checkBlockedBlocklist);
  line(R"(type="check",outcome="failure",reason="")", m.checkFailure);
  line(R"(type="failed",outcome="ok",reason="")", m.failedRequests);
  line(R"(type="success",outcome="ok",reason="")", m.successRequests);
  line(R"(type="success",outcome="failure",reason="")", m.successFailure);

  header(out, "zelkora_pam_attempts_recorded_total", "counter", "Failed attempts written to the store.");
  out += fmt::format("zelkora_pam_attempts_recorded_total {}\n", m.attemptsRecorded.Value());

  histogram(out, "zelkora_pam_check_duration_seconds", "Time to answer a check request.", m.checkLatency);
  histogram(out, "zelkora_pam_failed_duration_seconds", "Time to record a failed request.", m.failedLatency);

  header(out, "zelkora_pam_connections_open", "gauge", "Connections being served.");
  out += fmt::format("zelkora_pam_connections_open {}\n", g.connectionsOpen);
  header(out, "zelkora_pam_workers_idle", "gauge", "Workers waiting for a connection.");
  out += fmt::format("zelkora_pam_workers_idle {}\n", g.workersIdle);
  if (g.recordsKnown) {
    header(out, "zelkora_pam_records", "gauge", "Records in the store by kind, counted by a scan.");
    out += fmt::format("zelkora_pam_records{{kind=\"account\"}} {}\n", g.recordsAccount);
    out += fmt::format("zelkora_pam_records{{kind=\"ip\"}} {}\n", g.recordsIP);
    out += fmt::format("zelkora_pam_records{{kind=\"pair\"}} {}\n", g.recordsPair);
    out += fmt::format("zelkora_pam_records{{kind=\"autowhitelist\"}} {}\n", g.recordsAutowhitelist);
  }
  header(out, "zelkora_pam_open_fds", "gauge", "Open file descriptors of the agent.");
  out += fmt::format("zelkora_pam_open_fds {}\n", openFds());
  header(out, "zelkora_pam_resident_memory_bytes", "gauge", "Resident memory of the agent.");
  out += fmt::format("zelkora_pam_resident_memory_bytes {}\n", residentBytes());
  return out;
}

}  // namespace zlk::metrics
