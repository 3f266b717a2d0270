// The admin socket's side of the operator protocol: one JSON request line in, one JSON
// reply line out, for root only. Requests: {"cmd":"status"}, {"cmd":"list", "kind":...,
// "locked":bool, "limit":N}, {"cmd":"unlock","subject":...,"as_account":bool,
// "all_pairs":bool}, {"cmd":"explain","account":...,"ip":...,"live":bool} and
// {"cmd":"metrics"}. Replies carry "ok" and, when false, "error".
// Thread-safety: Serve runs on many connection tasks at once; it only reads Sources,
// whose parts do their own locking.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "admin/subject.hpp"
#include "config/config.hpp"
#include "fleet/fleet.hpp"
#include "fleet/lock_table.hpp"
#include "module/deps.hpp"
#include "net/conn.hpp"
#include "net/conn_server.hpp"
#include "net/service.hpp"
#include "store/database.hpp"

namespace zlk::admin {

// The store's record counts of the last scrape. A scrape scans the whole store; without
// this, anyone who can reach the metrics endpoint could keep scans running back to back.
struct RecordCounts {
  std::mutex mu;
  int64_t at = 0;  // Unix seconds of the scan, 0 for none
  std::array<uint64_t, kKinds> records{};
};

struct Sources {
  const config::Config* cfg = nullptr;
  store::Database* db = nullptr;
  net::ConnServer* serving = nullptr;      // for the connection and worker gauges, or none
  int64_t startedAt = 0;                   // Unix seconds
  const module::Context* ctx = nullptr;    // the decision's parts, for "explain"
  fleet::LockTable* fleetLocks = nullptr;  // locks shared by other hosts, or none
  fleet::Fleet* fleet = nullptr;           // ends a shared lock across the fleet, or none
  // When set, the metrics reuse a scan younger than kRecordCountAge.
  std::shared_ptr<RecordCounts> recordCounts;
};

inline constexpr int64_t kRecordCountAge = 10;  // seconds

// Who is asking, from the connection's peer credentials.
struct Caller {
  uid_t uid = 0;
  pid_t pid = 0;
};

// Answers one connection: refuses (with a log line) any caller but root, else reads one
// request line and writes its reply.
void Serve(const Sources& src, net::Conn& conn);

// The same for the serving loop: the caller is checked at accept, the request line waits
// in the loop, and a worker answers it. `src` must outlive the serving.
net::Service AdminService(const Sources& src);

// The metrics exposition (Prometheus text format) with the gauges read now; the store's
// records are counted by a scan.
std::string MetricsText(const Sources& src);

// The reply line (with its newline) to one request line from `caller`.
std::string Answer(const Sources& src, std::string_view request, const Caller& caller);

}  // namespace zlk::admin
