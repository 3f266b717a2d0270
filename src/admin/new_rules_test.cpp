// What the operator sees of the network rule and of escalation levels: list rows of their
// own, unlock that resets a level with its lock, and subjects named in CIDR form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "admin/server.hpp"
#include "admin/subject.hpp"
#include "store/record.hpp"
#include "testing/fake_clock.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::admin {
namespace {

using nlohmann::json;

// Covers both ways of naming a subject: SubjectOfKey turns a stored key back into its parts, and
// ParseSubject classifies what an operator types.
TEST(NewRuleSubjects, KeysAndOperatorTexts) {
  Subject n = SubjectOfKey(store::NetKey("2001:db8:1:2::/64"));
  EXPECT_EQ(n.kind, Kind::kNet);
  EXPECT_EQ(n.ip, "2001:db8:1:2::/64");
  // The account itself holds a slash. A pair key has the form ip/account, so only its first '/'
  // separates the two and "a/b" must come back whole.
  Subject e = SubjectOfKey(store::EscalationKey(store::UserIPKey("192.0.2.7", "a/b")));
  EXPECT_EQ(e.kind, Kind::kEscalation);
  EXPECT_EQ(e.of, Kind::kPair);
  EXPECT_EQ(e.account, "a/b");
  EXPECT_EQ(e.ip, "192.0.2.7");
  // Here the slash belongs to the network, so the whole CIDR text stays in `ip` and nothing is
  // split off as an account.
  Subject en = SubjectOfKey(store::EscalationKey(store::NetKey("192.0.2.0/24")));
  EXPECT_EQ(en.kind, Kind::kEscalation);
  EXPECT_EQ(en.of, Kind::kNet);
  EXPECT_EQ(en.ip, "192.0.2.0/24");
  // A mark of the owner's network: the last '/' ends the network.
  Subject m = SubjectOfKey(store::AutowhitelistKey("2001:db8:1:2::/64", "64"));
  EXPECT_EQ(m.kind, Kind::kAutowhitelist);
  EXPECT_EQ(m.ip, "2001:db8:1:2::/64");
  EXPECT_EQ(m.account, "64");

  // Text that is no valid network falls back to an account name: 33 exceeds the 32 bits of IPv4,
  // the prefix length is empty, or "a" is no address. Addresses are brought to one canonical
  // spelling, with an IPv4-mapped one reduced to plain IPv4.
  const struct {
    const char* text;
    Kind kind;
    const char* account;
    const char* ip;
  } cases[] = {
      {"2001:DB8:1:2::/64", Kind::kNet, "", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::99/64", Kind::kNet, "", "2001:db8:1:2::/64"},  // host bits cleared
      {"192.0.2.77/24", Kind::kNet, "", "192.0.2.0/24"},
      {"192.0.2.77/33", Kind::kAccount, "192.0.2.77/33", ""},
      {"192.0.2.77/", Kind::kAccount, "192.0.2.77/", ""},
      {"a/24", Kind::kAccount, "a/24", ""},
      {"2001:0DB8::7", Kind::kIP, "", "2001:db8::7"},
      {"::ffff:192.0.2.7", Kind::kIP, "", "192.0.2.7"},
      {"bob@2001:DB8::7", Kind::kPair, "bob", "2001:db8::7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Subject s = ParseSubject(c.text, false);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.account, c.account);
    EXPECT_EQ(s.ip, c.ip);
  }
}

class NewRulesAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = std::make_shared<config::Config>();
    c->Database = dir.File("db");
    // One rule serves all four locks, so a single pair of attempts can trip them together. With
    // factor 2, lock lengths run 600, 1200, 2400 seconds, well below the 86400 cap.
    const config::LockConfig rule{.Timeout = 600, .Attempts = 2, .Period = 300, .WhitelistFileName = ""};
    c->UserLock = rule;
    c->IPLock = rule;
    c->UserIPLock.LockConfig = rule;
    c->NetLock.LockConfig = rule;
    c->Escalation = config::EscalationConfig{.Factor = 2, .MaxSeconds = 86400};
    cfg = c;
    auto opened = store::DatabaseOpen(cfg);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    db = std::move(*opened);
    src.cfg = cfg.get();
    src.db = db.get();
  }
  void TearDown() override { (void)db->Close(); }
  // Two attempts reach the rule's limit of 2. `round` keeps the attempt ids of separate calls
  // distinct: "1a" and "1b", then "2a" and "2b".
  void lock(const std::string& ip, const std::string& user, const std::string& round) {
    for (const char* id : {"a", "b"}) ASSERT_TRUE(db->WriteAttempts(ip, user, round + id).has_value());
  }
  // Calls Answer directly, without a socket. The root check is made on accepting a connection, so
  // the uid and pid given here only reach unlock's log line.
  json ask(const json& req) { return json::parse(Answer(src, req.dump(), Caller{0, 42})); }

  FakeClock clock{FromUnixSeconds(1'700'000'000)};
  ScopedClock scoped{clock};
  // Declared before `db`, so the database is destroyed before its directory.
  testing::TempDir dir;
  std::shared_ptr<const config::Config> cfg;
  std::unique_ptr<store::Database> db;
  Sources src;
};

TEST_F(NewRulesAdminTest, ListShowsNetworksAndLevelsAndUnlockResetsThem) {
  lock("2001:db8:1:2::5", "alice", "1");
  // A lock still counts as in force in the second it ends, so 601 rather than 600 seconds puts the
  // clock just past the first one.
  clock.Advance(std::chrono::seconds(601));
  lock("2001:db8:1:2::5", "alice", "2");  // the second lock in a row: 20 minutes

  json nets = ask({{"cmd", "list"}, {"kind", "net"}});
  ASSERT_EQ(nets["subjects"].size(), 1u) << nets.dump();
  EXPECT_EQ(nets["subjects"][0]["network"], "2001:db8:1:2::/64");
  EXPECT_EQ(nets["subjects"][0]["lock_end"], 1'700'000'601 + 1200);

  json levels = ask({{"cmd", "list"}, {"kind", "escalation"}});
  // The account has no level of its own.
  ASSERT_EQ(levels["subjects"].size(), 3u) << levels.dump();  // the IP, the network, the pair
  for (const json& row : levels["subjects"]) {
    EXPECT_EQ(row["level"], 2) << row.dump();
    EXPECT_EQ(row["next_lock_seconds"], 2400) << row.dump();
    EXPECT_EQ(row["text"], "2nd lock in a row, next 40 min") << row.dump();
    // The lock ends at 1'700'001'801, and the level falls 2400 seconds later, at 1'700'004'201.
    EXPECT_EQ(row["level_falls_at"], 1'700'000'601 + 1200 + 2400) << row.dump();
  }
  json status = ask({{"cmd", "status"}});
  EXPECT_EQ(status["locked"]["net"], 1);
  EXPECT_EQ(status["rules"]["escalation_factor"], 2);

  // Unlocking the IP resets its level; the network's stays until it is unlocked by name.
  json r = ask({{"cmd", "unlock"}, {"subject", "2001:DB8:1:2::5"}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  // The lock record and its escalation record.
  EXPECT_EQ(r["removed"].size(), 2u) << r.dump();
  r = ask({{"cmd", "unlock"}, {"subject", "2001:db8:1:2::/64"}});
  EXPECT_EQ(r["removed"].size(), 2u) << r.dump();
  r = ask({{"cmd", "unlock"}, {"subject", "alice@2001:db8:1:2::5"}});
  EXPECT_EQ(r["removed"].size(), 2u) << r.dump();
  EXPECT_TRUE(ask({{"cmd", "list"}, {"kind", "escalation"}})["subjects"].empty());
  // With the level gone the next lock is the rule's own again.
  clock.Advance(std::chrono::seconds(1));
  // No user is named: the unlocks above covered the address, network and pair, not alice's
  // account.
  lock("2001:db8:1:2::5", "", "3");
  auto rec = db->ReadRecordForTest(store::IPKey("2001:db8:1:2::5"));
  ASSERT_TRUE(rec.has_value());
  // A surviving level 2 would have given 2400 seconds here instead of 600.
  EXPECT_EQ(rec->LockExpireAt, 1'700'000'602 + 600);
}

}  // namespace
}  // namespace zlk::admin
