/*
 * Checks the admin replies against a real store without opening a socket: JSON requests go
 * straight to Answer, and metrics come from MetricsText and MetricsHTTPReply. The fixture opens a
 * fresh database per test and points a Sources at it; a test then writes failures with `lock`,
 * sends a request with `ask`, and compares the reply with the store's own records through
 * `locked`. Sources holds plain pointers, so the fixture owns the config and database behind them,
 * and tests that add a fleet or a changed config keep those as locals that outlive the calls using
 * them.
 */
#include "admin/server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "admin/metrics_http.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "store/record.hpp"
#include "testing/fake_clock.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::admin {
namespace {

using nlohmann::json;

// The rule the tests count against: `attempts` failures within 300 seconds lock for 600 seconds.
config::LockConfig rule(int attempts) {
  return config::LockConfig{.Timeout = 600, .Attempts = attempts, .Period = 300, .WhitelistFileName = ""};
}

// A real store on disk, on the real clock (the server reads the time itself); every lock
// lasts ten minutes, so no rule depends on when the test runs.
class AdminServerTest : public ::testing::Test {
 protected:
  // The same limit of 2 applies to account, IP and pair, so one subject's two failures lock all
  // three at once. The config is complete before DatabaseOpen receives it, and `src` is filled
  // only after the open succeeded.
  void SetUp() override {
    auto c = std::make_shared<config::Config>();
    c->Database = dir.File("db");
    c->UserLock = rule(2);
    c->IPLock = rule(2);
    c->UserIPLock.LockConfig = rule(2);
    cfg = c;
    auto opened = store::DatabaseOpen(cfg);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    db = std::move(*opened);
    src.cfg = cfg.get();
    src.db = db.get();
    src.startedAt = 1;
  }
  void TearDown() override { (void)db->Close(); }

  // Two failures reach the limit of 2, so one call locks the account, the IP and their pair. A
  // failed ASSERT here returns from this helper only; the calling test goes on.
  void lock(const std::string& ip, const std::string& user) {
    for (const char* id : {"a", "b"}) ASSERT_TRUE(db->WriteAttempts(ip, user, id).has_value());
  }
  // Asks as root with pid 42, which the unlock test looks for in the log. A reply that is not JSON
  // makes json::parse throw, which fails the test; the final newline is plain whitespace to the
  // parser.
  json ask(const json& req) {
    std::string reply = Answer(src, req.dump(), Caller{0, 42});
    EXPECT_EQ(reply.back(), '\n');
    return json::parse(reply);
  }
  // Looks at the stored lock end without comparing it with the clock. A missing record and a
  // failed read both give false, so a false result alone does not prove that a record was removed.
  bool locked(const std::string& key) {
    auto r = db->ReadRecordForTest(key);
    return r.has_value() && r->LockExpireAt != 0;
  }

  // Members are destroyed in reverse order: `src` with its raw pointers goes first, then the
  // database, its config and last the directory holding the files.
  testing::TempDir dir;
  std::shared_ptr<const config::Config> cfg;
  std::unique_ptr<store::Database> db;
  Sources src;
};

// Filters are checked one at a time over four records, of which only bob's account is below the
// limit.
TEST_F(AdminServerTest, ListShowsSubjectsByKindWithLockAndAttempts) {
  lock("10.0.0.1", "alice");
  // One failure with no address adds an account record and nothing else, and 1 of 2 attempts is no
  // lock. That is why the `locked` filter below must leave alice alone.
  ASSERT_TRUE(db->WriteAttempts("", "bob", "x").has_value());
  json all = ask({{"cmd", "list"}});
  ASSERT_TRUE(all["ok"]);
  EXPECT_EQ(all["subjects"].size(), 4u);  // alice, bob, the IP, the pair

  json accounts = ask({{"cmd", "list"}, {"kind", "account"}, {"locked", true}});
  ASSERT_EQ(accounts["subjects"].size(), 1u);
  const json& a = accounts["subjects"][0];
  EXPECT_EQ(a["account"], "alice");
  // The lock ends 600 seconds after it was set, so 590 leaves ten seconds between writing the
  // failures and the first list.
  EXPECT_GE(a["lock_end"].get<int64_t>(), all["now"].get<int64_t>() + 590);
  EXPECT_EQ(a["attempts"], 2);
  EXPECT_GT(a["next_expiry"].get<int64_t>(), 0);

  json pairs = ask({{"cmd", "list"}, {"kind", "pair"}});
  ASSERT_EQ(pairs["subjects"].size(), 1u);
  EXPECT_EQ(pairs["subjects"][0]["ip"], "10.0.0.1");

  // One row out of four fits the limit, so the reply has to say that it was cut.
  json limited = ask({{"cmd", "list"}, {"limit", 1}});
  EXPECT_EQ(limited["subjects"].size(), 1u);
  EXPECT_TRUE(limited["truncated"]);
}

// An auto-whitelist mark is no lock: listed apart, never under --locked as a lock, and
// counted on each lock that it lets the pair through. A success from the marked pair
// leaves the account's lock as it is.
TEST_F(AdminServerTest, ListShowsMarksApartFromTheLocksTheyPass) {
  // The mark must exist before the last success in this setup, since that one is meant to come
  // from an already marked pair.
  ASSERT_TRUE(db->RemoveSuccess("10.0.0.9", "alice").has_value());  // marks alice@10.0.0.9
  lock("10.0.0.1", "alice");
  lock("10.0.0.9", "bob");
  ASSERT_TRUE(db->RemoveSuccess("10.0.0.9", "alice").has_value());
  ASSERT_TRUE(locked(store::UserKey("alice"))) << "a success from a marked pair does not clear the account";

  // `subjects` must be written in sorted order because the reply's rows are sorted before the
  // comparison. `marks` is compared as it arrives, which works with at most one mark per case.
  struct Case {
    const char* name;
    json req;
    std::vector<std::string> subjects;  // kind:subject
    std::vector<std::string> marks;     // account@ip
  } cases[] = {
      {"everything",
       {{"cmd", "list"}},
       {"account:alice", "account:bob", "ip:10.0.0.1", "ip:10.0.0.9", "pair:alice@10.0.0.1",
        "pair:bob@10.0.0.9"},
       {"alice@10.0.0.9"}},
      {"locked",
       {{"cmd", "list"}, {"locked", true}},
       {"account:alice", "account:bob", "ip:10.0.0.1", "ip:10.0.0.9", "pair:alice@10.0.0.1",
        "pair:bob@10.0.0.9"},
       {"alice@10.0.0.9"}},
      {"locked accounts",
       {{"cmd", "list"}, {"locked", true}, {"kind", "account"}},
       {"account:alice", "account:bob"},
       {}},
      {"marks only", {{"cmd", "list"}, {"kind", "autowhitelist"}}, {}, {"alice@10.0.0.9"}},
      {"locked marks",
       {{"cmd", "list"}, {"kind", "autowhitelist"}, {"locked", true}},
       {},
       {"alice@10.0.0.9"}},
  };
  for (const Case& c : cases) {
    json r = ask(c.req);
    ASSERT_TRUE(r["ok"]) << c.name << r.dump();
    std::vector<std::string> subjects, marks;
    for (const json& row : r["subjects"]) {
      const std::string kind = row["kind"];
      subjects.push_back(kind + ":" +
                         (kind == "ip" ? row["ip"].get<std::string>()
                          : kind == "account"
                              ? row["account"].get<std::string>()
                              : row["account"].get<std::string>() + "@" + row["ip"].get<std::string>()));
    }
    for (const json& m : r["autowhitelisted"]) {
      marks.push_back(m["account"].get<std::string>() + "@" + m["ip"].get<std::string>());
      // A mark has to last at least a day (86400 seconds) beyond the time of the reply.
      EXPECT_GE(m["until"].get<int64_t>(), r["now"].get<int64_t>() + 86400) << c.name;
    }
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, c.subjects) << c.name;
    EXPECT_EQ(marks, c.marks) << c.name;
  }

  // The marked pair passes alice's lock and the lock of its IP, which bob's failures set.
  json all = ask({{"cmd", "list"}});
  std::map<std::string, int64_t> passing;
  for (const json& row : all["subjects"]) {
    passing[row["kind"].get<std::string>() + ":" + row.value("account", "") + "@" + row.value("ip", "")] =
        row["autowhitelisted_pairs"];
  }
  EXPECT_EQ(passing, (std::map<std::string, int64_t>{{"account:alice@", 1},
                                                     {"account:bob@", 0},
                                                     {"ip:@10.0.0.1", 0},
                                                     {"ip:@10.0.0.9", 1},
                                                     {"pair:alice@10.0.0.1", 0},
                                                     {"pair:bob@10.0.0.9", 0}}));

  // The mark has its own count in the status and does not appear among the locks; the two locked
  // accounts are alice and bob.
  json status = ask({{"cmd", "status"}});
  EXPECT_EQ(status["autowhitelisted"], 1);
  EXPECT_FALSE(status["locked"].contains("autowhitelist")) << status.dump();
  EXPECT_EQ(status["locked"]["account"], 2);
}

// Unlock removes exactly the subject's records, never those of a subject whose name
// looks like it, and says who asked in an info line.
TEST_F(AdminServerTest, UnlockRemovesOnlyTheNamedSubject) {
  // The capture has to be in place before the first unlock, whose info lines are checked at the
  // end.
  testing::LogCapture logs(log::Level::Info);
  lock("10.0.0.1", "alice");
  lock("10.0.0.2", "10.0.0.1");  // an account named like the IP above
  lock("10.0.0.3", "alice");

  json r = ask({{"cmd", "unlock"}, {"subject", "10.0.0.1"}, {"as_account", true}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  ASSERT_EQ(r["removed"].size(), 1u);
  EXPECT_EQ(r["removed"][0]["kind"], "account");
  EXPECT_FALSE(locked(store::UserKey("10.0.0.1")));
  EXPECT_TRUE(locked(store::IPKey("10.0.0.1")));

  r = ask({{"cmd", "unlock"}, {"subject", "alice@10.0.0.1"}});
  ASSERT_EQ(r["removed"].size(), 1u);
  EXPECT_FALSE(locked(store::UserIPKey("10.0.0.1", "alice")));
  EXPECT_TRUE(locked(store::UserIPKey("10.0.0.3", "alice")));
  EXPECT_TRUE(locked(store::UserKey("alice")));

  r = ask({{"cmd", "unlock"}, {"subject", "alice"}, {"all_pairs", true}});
  EXPECT_EQ(r["removed"].size(), 2u);  // the account and its remaining pair
  EXPECT_FALSE(locked(store::UserKey("alice")));
  EXPECT_FALSE(locked(store::UserIPKey("10.0.0.3", "alice")));
  EXPECT_TRUE(locked(store::UserIPKey("10.0.0.2", "10.0.0.1")));

  // A subject without records is a success with an empty list, not an error. The log line with 2
  // records checked below comes from the `all_pairs` unlock before it.
  r = ask({{"cmd", "unlock"}, {"subject", "nobody"}});
  EXPECT_TRUE(r["ok"]);
  EXPECT_TRUE(r["removed"].empty());
  EXPECT_TRUE(logs.Contains("admin: unlock removed 2 record(s)"));
  EXPECT_TRUE(logs.Contains("pid=42"));
}

// Sends raw text, since some of these requests are not JSON and could not pass through `ask`.
TEST_F(AdminServerTest, MalformedRequestsGetAnErrorNotACrash) {
  for (const std::string req : {"", "[1]", "not json", R"({"cmd":5})", R"({"cmd":"list","limit":"x"})",
                                R"({"cmd":"list","limit":-1})", R"({"cmd":"list","kind":"other"})",
                                R"({"cmd":"unlock"})", R"({"cmd":"unlock","subject":7})",
                                R"({"cmd":"list","locked":"yes","kind":3})", R"({"cmd":"reboot"})"}) {
    SCOPED_TRACE(req);
    // With exceptions turned off, a reply that does not parse becomes a discarded value, which the
    // object check then reports with the request in the trace.
    json r = json::parse(Answer(src, req, Caller{}), nullptr, false);
    ASSERT_TRUE(r.is_object());
    if (r["ok"] == true) continue;  // a mistyped optional field is ignored
    EXPECT_TRUE(r["error"].is_string());
  }
}

// Two failures by one user from one address leave exactly one locked record of each kind.
TEST_F(AdminServerTest, StatusAndMetricsCountRecords) {
  lock("10.0.0.1", "alice");
  json s = ask({{"cmd", "status"}});
  ASSERT_TRUE(s["ok"]);
  EXPECT_EQ(s["locked"]["account"], 1);
  EXPECT_EQ(s["locked"]["ip"], 1);
  EXPECT_EQ(s["locked"]["pair"], 1);
  EXPECT_EQ(s["rules"]["account"]["attempts"], 2);
  EXPECT_GT(s["store_bytes"].get<int64_t>(), 0);
  json m = ask({{"cmd", "metrics"}});
  // The newline ends the number, so a count such as 12 would not match.
  EXPECT_NE(m["text"].get<std::string>().find("zelkora_pam_records{kind=\"pair\"} 1\n"), std::string::npos);
}

// Each peer's last failure is shown with its time on the process clock; the fleet only
// when it is configured.
TEST_F(AdminServerTest, StatusShowsEachPeersLastFailure) {
  // The fake clock must be installed before the failure is recorded, as the failure takes its time
  // from it.
  FakeClock clock(FromUnixSeconds(1900000000));
  ScopedClock scoped(clock);
  // The failure is recorded in the agent's metrics, not in `src`; the status request has to pick
  // it up from there.
  metrics::Agent().blocklistHealth.Failed("lookup 1.0.0.127.bl.example.: i/o timeout");
  json s = ask({{"cmd", "status"}});
  const json& peers = s["peers"];
  for (const char* p : {"ip_list", "blocklist", "statistics", "error_reporting"}) {
    EXPECT_TRUE(peers.contains(p)) << p;
  }
  EXPECT_FALSE(peers.contains("fleet"));
  EXPECT_EQ(peers["blocklist"]["last_error"], "lookup 1.0.0.127.bl.example.: i/o timeout");
  EXPECT_EQ(peers["blocklist"]["last_error_at"], 1900000000);
  EXPECT_TRUE(peers["statistics"]["breaker"].is_string());
  EXPECT_TRUE(peers["error_reporting"]["dropped"].is_number_integer());

  // The shared config is const, so a copy is changed and a copy of `src` points at it. Its `fleet`
  // pointer is still null: the configured address alone brings the peer into the status.
  config::Config withFleet = *cfg;
  withFleet.Fleet.Redis = "/run/redis.sock";
  Sources fleetSrc = src;
  fleetSrc.cfg = &withFleet;
  json f = json::parse(Answer(fleetSrc, R"({"cmd":"status"})", Caller{}));
  EXPECT_EQ(f["peers"]["fleet"]["redis"], "/run/redis.sock");
  EXPECT_TRUE(f["peers"]["fleet"]["connected"].is_boolean());
}

// Locks other hosts shared are listed with their origin, and an unlock ends them for the
// fleet (and says so), next to the local records it removes.
TEST_F(AdminServerTest, FleetLocksAreListedAndUnlockedForTheFleet) {
  config::FleetConfig fc;
  fc.Redis = "/nowhere.sock";
  fc.RedisIsUnix = true;
  fc.ShareAccount = true;
  fc.Key = "admin-test-fleet-key-0123456789ab";
  fleet::Fleet fl(fc, fleet::LocalRules{300, 300});  // not started: nothing is sent
  fleet::LockTable& table = fl.Table();
  // Both pointers refer to locals of this test, and the table belongs to `fl`.
  src.fleetLocks = &table;
  src.fleet = &fl;
  const int64_t end = UnixSeconds(CurrentClock().Now()) + 300;
  const int64_t now = UnixSeconds(CurrentClock().Now());
  ASSERT_EQ(table.Put({store::LockKind::kIP, "203.0.113.9", end, "web7", "i1", "IP_LOCK", now}, now),
            fleet::LockTable::PutResult::kAdded);
  ASSERT_EQ(table.Put({store::LockKind::kAccount, "carol", end, "web8", "i2", "USER_LOCK", now}, now),
            fleet::LockTable::PutResult::kAdded);
  // Locks the same address locally, so that one IP has both a local record and a shared lock, and
  // both must be listed and removed.
  lock("203.0.113.9", "dave");
  // The table's size is in the metrics, in entries and in the bytes it is charged.
  const std::string text = MetricsText(src);
  EXPECT_NE(text.find("zelkora_pam_fleet_table_entries 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("zelkora_pam_fleet_table_bytes {}\n", table.Bytes())), std::string::npos);

  // The local record comes first and carries no origin; the shared lock follows with the host that
  // set it.
  json ips = ask({{"cmd", "list"}, {"kind", "ip"}});
  ASSERT_EQ(ips["subjects"].size(), 2u) << ips.dump();  // the local record and the shared lock
  const json& shared = ips["subjects"][1];
  EXPECT_EQ(shared["ip"], "203.0.113.9");
  EXPECT_EQ(shared["origin"], "web7");
  EXPECT_EQ(shared["lock_end"], end);
  EXPECT_FALSE(ips["subjects"][0].contains("origin"));
  EXPECT_EQ(ask({{"cmd", "list"}, {"kind", "pair"}})["subjects"].size(), 1u);

  // One unlock ends both locks of the address, local first, while carol's shared account lock
  // stays.
  json r = ask({{"cmd", "unlock"}, {"subject", "203.0.113.9"}});
  ASSERT_EQ(r["removed"].size(), 2u) << r.dump();
  EXPECT_FALSE(r["removed"][0].contains("origin"));
  EXPECT_EQ(r["removed"][1]["origin"], "web7");
  EXPECT_EQ(r["removed"][1]["published"], true);
  EXPECT_FALSE(table.Locked(store::LockKind::kIP, "203.0.113.9", now));
  EXPECT_TRUE(table.Locked(store::LockKind::kAccount, "carol", now));
  // A pair names neither lock of the table.
  EXPECT_EQ(ask({{"cmd", "unlock"}, {"subject", "carol@203.0.113.9"}})["removed"].size(), 0u);
  EXPECT_TRUE(table.Locked(store::LockKind::kAccount, "carol", now));
}

// With a shared count, scrapes within the reuse age answer from the last scan instead of
// scanning the store again.
TEST_F(AdminServerTest, ScrapesReuseARecentRecordCount) {
  // Set before the first scrape, so the age of the scan is measured on this clock alone.
  FakeClock clock(FromUnixSeconds(1900000000));
  ScopedClock scoped(clock);
  src.recordCounts = std::make_shared<RecordCounts>();
  lock("10.0.0.1", "alice");
  const std::string one = "zelkora_pam_records{kind=\"account\"} 1\n";
  const std::string two = "zelkora_pam_records{kind=\"account\"} 2\n";
  // No scan has been stored yet (`at` is 0), so this scrape counts the store and keeps the result.
  EXPECT_NE(MetricsText(src).find(one), std::string::npos);
  lock("10.0.0.2", "bob");
  // At 9 seconds the scan is younger than 10 and is reused, so bob's new record does not show yet.
  // One more second makes the age exactly 10, which is no longer younger, and the store is counted
  // again.
  clock.Advance(std::chrono::seconds(kRecordCountAge - 1));
  EXPECT_NE(MetricsText(src).find(one), std::string::npos) << "a scan within the age is reused";
  clock.Advance(std::chrono::seconds(1));
  EXPECT_NE(MetricsText(src).find(two), std::string::npos);
}

// Request heads a scraper, a browser or a stranger may send: only GET (or HEAD) of
// /metrics gets the exposition.
TEST_F(AdminServerTest, MetricsHTTPAnswersOnlyTheMetricsPath) {
  // Each head is paired with the start of the reply it must get. The error cases stop after the
  // status code, which leaves the reason text free to change.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
      {"GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
      {"GET http://h/metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 "},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /metrics SMTP/1.0\r\n\r\n", "HTTP/1.1 400 "},
      {"\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& [head, want] : cases) {
    SCOPED_TRACE(head);
    std::string r = MetricsHTTPReply(src, head);
    EXPECT_TRUE(r.starts_with(want)) << r.substr(0, 80);
    // The first blank line ends the headers; skipping its four characters gives the body.
    const size_t end = r.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string body = r.substr(end + 4);
    const bool full = want.find("200") != std::string::npos && !head.starts_with("HEAD");
    // Comparing with `full` checks both directions: a GET that succeeds must carry the exposition,
    // and a HEAD or an error must not.
    EXPECT_EQ(body.find("# TYPE zelkora_pam_module_requests_total counter") != std::string::npos, full);
    // A HEAD reply is left out because its length header may describe the body that a GET would
    // get.
    if (!head.starts_with("HEAD")) {
      EXPECT_NE(r.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zlk::admin
