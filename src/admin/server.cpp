#include "admin/server.hpp"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "admin/subject.hpp"
#include "base/clock.hpp"
#include "base/ip.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "module/decision.hpp"
#include "store/escalation.hpp"
#include "store/record.hpp"
#include "zlk/settings.hpp"

namespace zlk::admin {

using nlohmann::json;

namespace {

// A request is a short line; anything longer is not one of ours.
constexpr size_t kMaxRequest = 64 * 1024;
// Counted from admission, once per connection; later reads do not renew it.
constexpr auto kRequestWait = std::chrono::seconds(5);
// Applies when a list request names no limit; the command's help text quotes the same number.
constexpr int64_t kDefaultListLimit = 1000;

// Compact output has no raw line breaks, so the line feed added here is the one the client can
// take as the end of the reply.
std::string line(const json& j) {
  // Account names are client text and need not be UTF-8; they are shown with U+FFFD
  // rather than breaking the reply.
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// The one shape of an error reply: "ok" false and a text, which the command line prints after "the
// agent refused:".
std::string failure(std::string_view message) {
  return line(json{{"ok", false}, {"error", message}});
}

// Options count as given only for a real JSON true; a missing field, 1 or "true" all read as
// false.
bool flag(const json& req, const char* name) {
  auto it = req.find(name);
  return it != req.end() && it->is_boolean() && it->get<bool>();
}

// A missing field and a value that is not a string both read as empty, so callers cannot tell them
// apart.
std::string text(const json& req, const char* name) {
  auto it = req.find(name);
  return it != req.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json rule(const config::LockConfig& c) {
  return json{{"enabled", c.IsEnabled()},
              {"attempts", c.Attempts},
              {"period_seconds", c.Period},
              {"lock_seconds", c.Timeout}};
}

// The attempts that still count at `now` and when the first of them stops counting.
std::pair<int64_t, int64_t> counting(const store::Record& r, int64_t now) {
  // An attempt that expires exactly at `now` still counts. With expiries 90, 100 and 130 at time
  // 100, the result is 2 attempts and next expiry 100. A next expiry of 0 means that none count.
  int64_t n = 0, next = 0;
  for (const auto& [id, expiry] : r.Attempts) {
    if (expiry < now) continue;
    ++n;
    if (next == 0 || expiry < next) next = expiry;
  }
  return {n, next};
}

json subjectJson(const Subject& s) {
  json j{{"kind", KindName(s.kind)}};
  const Kind k = s.kind == Kind::kEscalation ? s.of : s.kind;
  if (s.kind == Kind::kEscalation) j["of"] = KindName(k);
  if (k == Kind::kNet) {
    j["network"] = s.ip;
    return j;
  }
  if (k != Kind::kIP) j["account"] = s.account;
  if (k != Kind::kAccount) j["ip"] = s.ip;
  return j;
}

// The rule whose lock an escalation level lengthens.
const config::LockConfig& escalatingRule(const config::Config& cfg, Kind of) {
  if (of == Kind::kNet) return cfg.NetLock.LockConfig;
  if (of == Kind::kPair) return cfg.UserIPLock.LockConfig;
  return cfg.IPLock;
}

// An escalation level's row: the level, how long the next lock would last, and when the
// level next falls.
void escalationRow(json& row, const config::Config& cfg, const Subject& s, const store::Record& r,
                   int64_t now) {
  const int level = store::EscalationLevel(r, now);
  const int64_t base = escalatingRule(cfg, s.of).Timeout;
  int64_t falls = 0;
  for (const auto& [id, expiry] : r.Attempts) {
    if (expiry >= now && (falls == 0 || expiry < falls)) falls = expiry;
  }
  row["level"] = level;
  row["next_lock_seconds"] = store::EscalatedTimeout(base, level, cfg.Escalation);
  row["level_falls_at"] = falls;
  row["text"] = store::EscalationText(level, base, cfg.Escalation);
}

struct Counts {
  std::array<uint64_t, kKinds> records{};
  std::array<uint64_t, kKinds> locked{};
};

// Walks the whole store. `records` includes records whose lock and attempts have run out but which
// are still stored; `locked` takes just those whose lock end is not before `now`. A failed scan
// gives no partial counts.
Result<Counts> count(store::Database& db, int64_t now) {
  Counts c;
  auto st = db.Scan([&](std::string_view key, const store::Record& r) {
    const size_t k = static_cast<size_t>(SubjectOfKey(key).kind);
    ++c.records[k];
    if (r.LockExpireAt >= now) ++c.locked[k];
    return true;
  });
  if (!st) return Fail(st.error());
  return c;
}

json health(const metrics::PeerHealth& h) {
  metrics::PeerHealth::Last last = h.Read();
  return json{{"last_error", last.error}, {"last_error_at", last.at}, {"failures", last.failures}};
}

// Each peer's state and its last failure (time on the process clock), from the metrics.
json peers(const config::Config& cfg) {
  const metrics::AgentMetrics& m = metrics::Agent();
  json p = json::object();
  p["ip_list"] = health(m.iplistHealth);
  p["ip_list"]["enabled"] = cfg.IPListQuery;
  p["blocklist"] = health(m.blocklistHealth);
  p["blocklist"]["enabled"] = cfg.RBLTimeout > 0;
  p["blocklist"]["name_server"] = cfg.ResolvConf;
  p["statistics"] = health(m.statsHealth);
  p["statistics"]["enabled"] = cfg.SendStats;
  static constexpr std::array<const char*, 3> kBreaker = {"closed", "half_open", "open"};
  const auto breaker = static_cast<size_t>(m.statsBreakerState.Value());
  p["statistics"]["breaker"] = breaker < kBreaker.size() ? kBreaker[breaker] : "unknown";
  p["error_reporting"] = health(m.reportsHealth);
  p["error_reporting"]["enabled"] = cfg.IsSentryEnabled();
  p["error_reporting"]["queued"] = m.reportsQueued.Value();
  p["error_reporting"]["dropped"] = m.reportsDropped.Value();
  // The module is no peer the agent asks, but a module that signs with another key is the
  // one fault that silently lets every login through.
  p["module"] = health(m.moduleHealth);
  p["module"]["bad_signatures"] = m.moduleBadSignatures.Value();
  p["module"]["key_file"] = cfg.SharedKeyFile;
  if (cfg.Fleet.IsEnabled()) {
    p["fleet"] = health(m.fleetHealth);
    p["fleet"]["connected"] = m.fleetConnected.Value() != 0;
    p["fleet"]["redis"] = cfg.Fleet.Redis;
  }
  return p;
}

std::string status(const Sources& src, int64_t now) {
  const config::Config& cfg = *src.cfg;
  auto counts = count(*src.db, now);
  if (!counts) return failure(fmt::format("store: {}", counts.error().Message()));
  json locked = json::object(), records = json::object();
  for (Kind k :
       {Kind::kAccount, Kind::kIP, Kind::kPair, Kind::kAutowhitelist, Kind::kNet, Kind::kEscalation}) {
    // A mark in force is no lock: it is what lets a pair through every lock.
    if (k != Kind::kAutowhitelist) locked[std::string(KindName(k))] = counts->locked[static_cast<size_t>(k)];
    records[std::string(KindName(k))] = counts->records[static_cast<size_t>(k)];
  }
  json rules{{"account", rule(cfg.UserLock)},
             {"ip", rule(cfg.IPLock)},
             {"pair", rule(cfg.UserIPLock.LockConfig)},
             {"net", rule(cfg.NetLock.LockConfig)},
             {"net_prefix6", cfg.NetLock.Prefix6},
             {"net_prefix4", cfg.NetLock.Prefix4},
             {"escalation_factor", cfg.Escalation.Factor},
             {"escalation_max_seconds", cfg.Escalation.MaxSeconds},
             {"autowhitelist_seconds", cfg.UserIPLock.AutowhitelistTimeout},
             {"autowhitelist_prefix6", cfg.UserIPLock.AutowhitelistPrefix6},
             {"spray_accounts", cfg.Spray.Accounts},
             {"spray_window_seconds", cfg.Spray.Window},
             {"spray_lock_seconds", cfg.Spray.LockTimeout}};
  // How many passwords the spray rule holds marked, never which.
  json sprayed = nullptr;
  if (src.ctx != nullptr && src.ctx->spray != nullptr) sprayed = src.ctx->spray->InForce();
  return line(json{{"ok", true},
                   {"version", settings::kVersion},
                   {"now", now},
                   {"started_at", src.startedAt},
                   {"store", store::DatabasePath(cfg)},
                   {"store_bytes", src.db->SizeOnDisk()},
                   {"rules", rules},
                   {"locked", locked},
                   {"autowhitelisted", counts->locked[static_cast<size_t>(Kind::kAutowhitelist)]},
                   {"sprayed_passwords", sprayed},
                   {"records", records},
                   {"blocklist_checks", cfg.RBLTimeout > 0},
                   {"statistics", cfg.SendStats},
                   {"fleet", cfg.Fleet.IsEnabled()},
                   {"peers", peers(cfg)}});
}

// The auto-whitelisted pairs in force: no lock applies to them (an account, IP or pair
// lock included), so they are listed apart from the locks and counted on each lock they
// pass.
struct Marks {
  json rows = json::array();
  std::unordered_map<std::string, int64_t> byAccount, byIP;
  std::unordered_set<std::string> pairs;  // "ip/account" as the pair key has it

  void Add(const Subject& s, int64_t until) {
    rows.push_back(json{{"account", s.account}, {"ip", s.ip}, {"until", until}});
    ++byAccount[s.account];
    ++byIP[s.ip];
    pairs.insert(s.ip + "/" + s.account);
  }
  // How many marked pairs the lock of this row does not block.
  int64_t Passing(const json& row) const {
    const std::string kind = row.value("kind", "");
    const auto count = [](const auto& m, const std::string& k) {
      auto it = m.find(k);
      return it == m.end() ? int64_t{0} : it->second;
    };
    if (kind == KindName(Kind::kAccount)) return count(byAccount, row.value("account", ""));
    if (kind == KindName(Kind::kIP)) return count(byIP, row.value("ip", ""));
    return pairs.contains(row.value("ip", "") + "/" + row.value("account", "")) ? 1 : 0;
  }
};

std::string list(const Sources& src, const json& req, int64_t now) {
  std::optional<Kind> kind;
  if (std::string k = text(req, "kind"); !k.empty()) {
    kind = KindFromName(k);
    if (!kind) return failure("unknown kind");
  }
  const bool lockedOnly = flag(req, "locked");
  int64_t limit = kDefaultListLimit;
  if (auto it = req.find("limit"); it != req.end()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 0) return failure("limit must be a whole number");
    limit = it->get<int64_t>();
  }
  const bool wantLocks = !kind || *kind != Kind::kAutowhitelist;
  const bool wantMarks = !kind || *kind == Kind::kAutowhitelist;
  json rows = json::array();
  Marks marks;
  bool truncated = false;
  auto st = src.db->Scan([&](std::string_view key, const store::Record& r) {
    Subject s = SubjectOfKey(key);
    const bool inForce = r.LockExpireAt >= now;
    if (s.kind == Kind::kAutowhitelist) {
      // Marks are needed for the counts on the locks even when they are not listed.
      if (inForce) marks.Add(s, r.LockExpireAt);
      return true;
    }
    if (!wantLocks || (kind && s.kind != *kind)) return true;
    if (lockedOnly && !inForce) return true;
    if (s.kind == Kind::kEscalation) {
      if (store::EscalationLevel(r, now) == 0) return true;  // forgotten: the sweep drops it
      if (static_cast<int64_t>(rows.size()) >= limit) {
        truncated = true;
        return true;
      }
      json row = subjectJson(s);
      escalationRow(row, *src.cfg, s, r, now);
      rows.push_back(std::move(row));
      return true;
    }
    auto [attempts, next] = counting(r, now);
    if (!inForce && attempts == 0) return true;  // nothing left that counts: the sweep drops it
    if (static_cast<int64_t>(rows.size()) >= limit) {
      truncated = true;
      return true;  // go on: the marks further on still count
    }
    json row = subjectJson(s);
    row["lock_end"] = inForce ? r.LockExpireAt : 0;
    row["attempts"] = attempts;
    row["next_expiry"] = next;
    rows.push_back(std::move(row));
    return true;
  });
  if (!st) return failure(fmt::format("store: {}", st.error().Message()));
  // Then the locks other hosts shared: no attempts here, only the lock and its origin.
  if (wantLocks && src.fleetLocks &&
      (!kind || *kind == Kind::kAccount || *kind == Kind::kIP || *kind == Kind::kNet)) {
    for (const fleet::LockTable::Listed& l : src.fleetLocks->InForce(now)) {
      const Kind k = l.kind == store::LockKind::kIP    ? Kind::kIP
                     : l.kind == store::LockKind::kNet ? Kind::kNet
                                                       : Kind::kAccount;
      if (kind && k != *kind) continue;
      if (static_cast<int64_t>(rows.size()) >= limit) {
        truncated = true;
        break;
      }
      json row{{"kind", KindName(k)},
               {k == Kind::kIP    ? "ip"
                : k == Kind::kNet ? "network"
                                  : "account",
                l.subject}};
      row["lock_end"] = l.entry.end;
      row["attempts"] = 0;
      row["next_expiry"] = 0;
      row["origin"] = l.entry.origin;
      rows.push_back(std::move(row));
    }
  }
  for (json& row : rows) {
    // Marks pass the locks of accounts, addresses and pairs; a network's or a level's count
    // would say nothing.
    const std::string k = row.value("kind", "");
    if (k != KindName(Kind::kNet) && k != KindName(Kind::kEscalation))
      row["autowhitelisted_pairs"] = marks.Passing(row);
  }
  // With --locked, the marks shown are those that a listed lock lets through.
  json shown = json::array();
  if (wantMarks) {
    std::unordered_set<std::string> lockedAccounts, lockedIPs, lockedPairs;
    for (const json& row : rows) {
      if (row["lock_end"].get<int64_t>() == 0) continue;
      const std::string k = row.value("kind", "");
      if (k == KindName(Kind::kAccount)) lockedAccounts.insert(row.value("account", ""));
      if (k == KindName(Kind::kIP)) lockedIPs.insert(row.value("ip", ""));
      if (k == KindName(Kind::kPair))
        lockedPairs.insert(row.value("ip", "") + "/" + row.value("account", ""));
    }
    for (json& m : marks.rows) {
      const std::string account = m["account"].get<std::string>(), ip = m["ip"].get<std::string>();
      if (lockedOnly && !(kind && *kind == Kind::kAutowhitelist) && !lockedAccounts.contains(account) &&
          !lockedIPs.contains(ip) && !lockedPairs.contains(ip + "/" + account)) {
        continue;
      }
      if (static_cast<int64_t>(shown.size()) >= limit) {
        truncated = true;
        break;
      }
      shown.push_back(std::move(m));
    }
  }
  return line(json{
      {"ok", true}, {"now", now}, {"subjects", rows}, {"autowhitelisted", shown}, {"truncated", truncated}});
}

std::string unlock(const Sources& src, const json& req, const Caller& caller) {
  const std::string given = text(req, "subject");
  if (given.empty()) return failure("no subject given");
  const Subject s = ParseSubject(given, flag(req, "as_account"));
  const bool allPairs = flag(req, "all_pairs");
  std::vector<std::string> keys;
  std::function<bool(std::string_view)> also;
  switch (s.kind) {
    case Kind::kAccount:
      keys.push_back(store::UserKey(s.account));
      if (allPairs) {
        also = [&s](std::string_view k) {
          Subject o = SubjectOfKey(k);
          return (o.kind == Kind::kPair || (o.kind == Kind::kEscalation && o.of == Kind::kPair)) &&
                 o.account == s.account;
        };
      }
      break;
    case Kind::kIP:
      keys.push_back(store::IPKey(s.ip));
      keys.push_back(store::EscalationKey(store::IPKey(s.ip)));
      if (allPairs) {
        also = [&s](std::string_view k) {
          Subject o = SubjectOfKey(k);
          return (o.kind == Kind::kPair || (o.kind == Kind::kEscalation && o.of == Kind::kPair)) &&
                 o.ip == s.ip;
        };
      }
      break;
    case Kind::kNet:
      keys.push_back(store::NetKey(s.ip));
      keys.push_back(store::EscalationKey(store::NetKey(s.ip)));
      break;
    default:
      keys.push_back(store::UserIPKey(s.ip, s.account));
      keys.push_back(store::EscalationKey(store::UserIPKey(s.ip, s.account)));
      break;
  }
  auto removed = src.db->Remove(keys, also);
  if (!removed) return failure(fmt::format("store: {}", removed.error().Message()));
  json rows = json::array();
  std::string names;
  for (const std::string& k : *removed) {
    rows.push_back(subjectJson(SubjectOfKey(k)));
    if (!names.empty()) names += ' ';
    names += k;
  }
  // A shared lock is ended for the whole fleet: here, on the other hosts and in Redis,
  // so that it does not come back when the keys are loaded again.
  if (src.fleet && (s.kind == Kind::kAccount || s.kind == Kind::kIP || s.kind == Kind::kNet)) {
    const store::LockKind lk = s.kind == Kind::kIP    ? store::LockKind::kIP
                               : s.kind == Kind::kNet ? store::LockKind::kNet
                                                      : store::LockKind::kAccount;
    const std::string& subject = s.kind == Kind::kAccount ? s.account : s.ip;
    if (const std::optional<fleet::LockTable::Entry> shared = src.fleet->Unlock(lk, subject)) {
      json row = subjectJson(s);
      row["origin"] = shared->origin;
      row["published"] = true;
      rows.push_back(std::move(row));
      if (!names.empty()) names += ' ';
      names += fmt::format("fleet:{}:{}", KindName(s.kind), subject);
    }
  }
  log::With("uid", static_cast<int64_t>(caller.uid))
      .With("pid", static_cast<int64_t>(caller.pid))
      .With("subject", given)
      .With("removed", names)
      .Info("admin: unlock removed {} record(s)", rows.size());
  return line(json{{"ok", true}, {"subject", subjectJson(s)}, {"removed", rows}});
}

// Collects the steps of a check in the order they are reported, ready to go into the reply.
class StepList final : public Trace {
 public:
  void Step(std::string_view name, std::string detail) override {
    steps.push_back(json{{"step", name}, {"detail", std::move(detail)}});
  }
  json steps = json::array();
};

std::string explain(const Sources& src, const json& req) {
  if (!src.ctx) return failure("explain is not available");
  const std::string account = text(req, "account");
  const std::string given = text(req, "ip");
  // The client's address as the decision would see it: its one canonical text.
  const std::string ip = CanonicalIP(given);
  if (!given.empty() && ip.empty()) return failure("not an IP address: " + given);
  StepList steps;
  std::string answer = module::ExplainCheck(*src.ctx, account, ip, flag(req, "live"), steps);
  return line(
      json{{"ok", true}, {"account", account}, {"ip", ip}, {"steps", steps.steps}, {"answer", answer}});
}

// The kernel supplies these credentials, recorded when the peer connected, so the client cannot
// state its own. Nothing is returned if they cannot be read, and both callers then turn the
// connection away.
std::optional<Caller> peerOf(const net::Conn& conn) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(conn.Fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return Caller{cred.uid, cred.pid};
}

}  // namespace

std::string MetricsText(const Sources& src) {
  const int64_t now = UnixSeconds(CurrentClock().Now());
  metrics::Gauges g;
  g.fleetEnabled = src.cfg->Fleet.IsEnabled();
  if (src.fleetLocks) {
    g.fleetTableKnown = true;
    g.fleetTableEntries = src.fleetLocks->Size();
    g.fleetTableBytes = src.fleetLocks->Bytes();
  }
  if (src.serving) {
    g.connectionsOpen = src.serving->OpenConnections();
    g.workersIdle = src.serving->IdleWorkers();
  }
  std::optional<std::array<uint64_t, kKinds>> records;
  std::unique_lock<std::mutex> reuse;
  if (src.recordCounts) {
    // Scrapes at once wait for one scan rather than each making its own.
    reuse = std::unique_lock(src.recordCounts->mu);
    // A clock stepped back never keeps old counts for longer than their age.
    if (src.recordCounts->at != 0 && now >= src.recordCounts->at &&
        now - src.recordCounts->at < kRecordCountAge) {
      records = src.recordCounts->records;
    }
  }
  if (!records) {
    if (auto c = count(*src.db, now); c) {
      records = c->records;
      if (src.recordCounts) {
        src.recordCounts->at = now;
        src.recordCounts->records = c->records;
      }
    }
  }
  if (reuse) reuse.unlock();
  if (records) {
    g.recordsKnown = true;
    g.recordsAccount = (*records)[static_cast<size_t>(Kind::kAccount)];
    g.recordsIP = (*records)[static_cast<size_t>(Kind::kIP)];
    g.recordsPair = (*records)[static_cast<size_t>(Kind::kPair)];
    g.recordsAutowhitelist = (*records)[static_cast<size_t>(Kind::kAutowhitelist)];
  }
  return metrics::Render(metrics::Agent(), g);
}

// Maps one request, without its line feed, to one complete reply line; errors come back as a reply
// too. The clock is read once, so that all rows of a list are judged at the same moment. `caller`
// is used just for the unlock audit line; admission must have happened before.
std::string Answer(const Sources& src, std::string_view request, const Caller& caller) {
  json req = json::parse(request, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return failure("request is not a JSON object");
  const std::string cmd = text(req, "cmd");
  const int64_t now = UnixSeconds(CurrentClock().Now());
  if (cmd == "status") return status(src, now);
  if (cmd == "list") return list(src, req, now);
  if (cmd == "unlock") return unlock(src, req, caller);
  if (cmd == "metrics") return line(json{{"ok", true}, {"text", MetricsText(src)}});
  if (cmd == "explain") return explain(src, req);
  return failure("unknown command");
}

namespace {

// Refuses (with a log line and a reply) any caller but root; sets the one deadline that
// covers reading the request and writing the reply.
std::optional<Caller> admit(net::Conn& conn) {
  // The deadline is set before the root check because the refusal is also written to the
  // connection. Unreadable credentials are refused like a wrong user and logged as -1.
  auto caller = peerOf(conn);
  conn.SetDeadline(net::DeadlineIn(kRequestWait));
  if (!caller || caller->uid != 0) {
    log::With("uid", caller ? static_cast<int64_t>(caller->uid) : -1)
        .With("pid", caller ? static_cast<int64_t>(caller->pid) : -1)
        .Warning("admin: refused a caller that is not root");
    (void)conn.Write(failure("permission denied: root only"));
    return std::nullopt;
  }
  return caller;
}

// A client that left before its answer is an ordinary event, so a failed write goes to the debug
// log. The command has already run by then: an unlock stays done.
void reply(const Sources& src, net::Conn& conn, std::string_view request, const Caller& caller) {
  if (auto st = conn.Write(Answer(src, request, caller)); !st) {
    log::WithError(st.error()).Debug("admin: reply: {}", st.error());
  }
}

// Built in one place so that `handle` can recognise the error `frame` returned by comparing types.
Error tooLong() {
  return Error("request too long", "admin.TooLong");
}

}  // namespace

// Handles one connection from start to end on the calling thread, answering at most one request.
void Serve(const Sources& src, net::Conn& conn) {
  auto caller = admit(conn);
  if (!caller) return;
  std::string request;
  std::array<char, 4096> buf{};
  while (request.find('\n') == std::string::npos) {
    // Tested before each read, so a request may pass the limit by up to one 4096-byte buffer.
    if (request.size() > kMaxRequest) {
      (void)conn.Write(failure("request too long"));
      return;
    }
    auto n = conn.Read(buf);
    if (!n) {
      // End of stream after some bytes closes the request as a line feed would. An empty
      // connection or another read error ends without a reply.
      if (net::IsEndOfStream(n.error()) && !request.empty()) break;
      return;
    }
    request.append(buf.data(), *n);
  }
  // Drops the line feed and whatever follows it: a 16-character request plus its line feed shrinks
  // from 17 bytes to 16. If there is none, find returns the largest size_t and min keeps the whole
  // text.
  request.resize(std::min(request.size(), request.find('\n')));
  reply(src, conn, request, *caller);
}

// The callbacks keep a reference to `src`, so it must outlive the returned service and the
// connections it serves.
net::Service AdminService(const Sources& src) {
  net::Service svc;
  // A request line is judged too long only once it passes kMaxRequest without a line
  // feed; one more read may come before that.
  svc.maxBytes = kMaxRequest + 4096;
  svc.readChunk = 4096;
  // Runs the root check and sets the deadline before any request bytes are looked at.
  svc.accepted = [](net::Conn& conn) { return admit(conn).has_value(); };
  // Returns the length of a complete request including its line feed, zero while more bytes are
  // needed, or an error. The search starts at `before` so that bytes already looked at are not
  // searched again on each read.
  svc.frame = [](std::string_view got, size_t before, bool ended) -> Result<size_t> {
    if (size_t nl = got.find('\n', before); nl != std::string_view::npos) return nl + 1;
    if (ended) return got.size();  // the caller ended its side: that was the request
    if (got.size() > kMaxRequest) return Fail(tooLong());
    return size_t{0};
  };
  svc.handle = [&src](const std::shared_ptr<net::Conn>& conn, const Result<std::string_view>& request) {
    if (!request) {
      // Just the length error gets a reply; after other failures the connection is closed in
      // silence.
      if (request.error().Type() == tooLong().Type()) (void)conn->Write(failure("request too long"));
      return net::Next::kClose;
    }
    std::string_view line = *request;
    if (line.ends_with('\n')) line.remove_suffix(1);
    // Root was checked at accept; the credentials name the caller for the audit lines.
    auto caller = peerOf(*conn);
    if (!caller) return net::Next::kClose;
    // An answer can scan the whole store or wait on a peer (`explain --live`): it runs on
    // the elastic pool, never on the serving workers that the logins share.
    if (src.serving != nullptr) {
      // The task may outlive this call, so it takes its own copy of the request text, which `line`
      // merely views, and shares ownership of the connection.
      auto answered = src.serving->Go([&src, conn, request = std::string(line), who = *caller] {
        reply(src, *conn, request, who);
        // Hands the connection back once the reply is written; until then the task holds it.
        src.serving->Release(conn);
      });
      // Tells the serving side that the task has the connection now. If the pool did not take the
      // task, the request is answered right here instead of being dropped.
      if (answered) return net::Next::kHold;
    }
    reply(src, *conn, line, *caller);
    return net::Next::kClose;
  };
  return svc;
}

}  // namespace zlk::admin
