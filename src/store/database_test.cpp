#include "store/database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "store/database_test_util.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "whitelist/lists.hpp"

namespace zlk::store {
namespace {

using std::chrono::seconds;

TEST_F(StoreTest, CountsDistinctAttemptsAndLocks) {
  open();
  zlk::testing::LogCapture logs;
  // a, b, a, c at 0, 10, 20, 30: the second a neither counts nor writes.
  at(0);
  fail("", "alice", "a");
  at(10);
  fail("", "alice", "b");
  logs.Clear();
  at(20);
  fail("", "alice", "a");
  EXPECT_FALSE(logs.Contains("---[db]->>")) << logs.Text();
  EXPECT_TRUE(logs.Contains("<--[db]--- alice")) << logs.Text();
  EXPECT_EQ(record("alice"), (Record{0, {{"a", kT0 + 300}, {"b", kT0 + 310}}}));
  EXPECT_EQ(check("", "alice"), 0);
  at(30);
  fail("", "alice", "c");
  EXPECT_EQ(record("alice"), (Record{kT0 + 630, {{"a", kT0 + 300}, {"b", kT0 + 310}, {"c", kT0 + 330}}}));
  EXPECT_EQ(check("", "alice"), LockStatusUser);
  at(630);
  EXPECT_EQ(check("", "alice"), LockStatusUser) << "locked up to and including the end";
  at(631);
  EXPECT_EQ(check("", "alice"), 0);
  EXPECT_EQ(check("", "bob"), 0);
}

TEST_F(StoreTest, LockIsNotExtendedAndReArmsAfterItEnds) {
  cfg->UserLock = lockCfg(100, 2, 1000);  // attempts outlive the lock
  open();
  at(0);
  fail("", "alice", "a");
  fail("", "alice", "b");
  EXPECT_EQ(record("alice").LockExpireAt, kT0 + 100);
  at(50);
  fail("", "alice", "c");  // recorded, lock unchanged
  EXPECT_EQ(record("alice"), (Record{kT0 + 100, {{"a", kT0 + 1000}, {"b", kT0 + 1000}, {"c", kT0 + 1050}}}));
  at(101);
  EXPECT_EQ(check("", "alice"), 0);
  fail("", "alice", "a");  // known id: the ended lock is cleared, then set again at once
  EXPECT_EQ(record("alice").LockExpireAt, kT0 + 201);
  EXPECT_EQ(check("", "alice"), LockStatusUser);
}

TEST_F(StoreTest, AttemptsExpireAfterTheirPeriod) {
  open();
  at(0);
  fail("", "alice", "a");
  fail("", "alice", "b");
  at(300);  // expiring exactly now still counts
  fail("", "alice", "c");
  EXPECT_EQ(record("alice").LockExpireAt, kT0 + 900);
  at(1000);
  fail("", "bob", "a");
  at(1200);
  fail("", "bob", "b");
  at(1301);  // a has expired
  fail("", "bob", "c");
  EXPECT_EQ(record("bob"), (Record{0, {{"b", kT0 + 1500}, {"c", kT0 + 1601}}}));
}

TEST_F(StoreTest, WhichRecordsAnAttemptCounts) {
  cfg->UserLock = lockCfg(600, 1, 300);
  cfg->IPLock = lockCfg(600, 1, 300);
  cfg->UserIPLock.LockConfig = lockCfg(600, 1, 300);
  open();
  struct Case {
    const char* ip;
    const char* user;
    std::vector<std::string> keys;  // records written
  };
  const Case cases[] = {
      {"192.0.2.1", "alice", {"alice", "192.0.2.1", "192.0.2.1/alice"}},
      // The host itself is never counted as an IP, by either loopback address in any form.
      {"127.0.0.1", "bob", {"bob", "127.0.0.1/bob"}},
      {"::1", "carol", {"carol", "::1/carol"}},
      {"0:0:0:0:0:0:0:1", "erin", {"erin", "0:0:0:0:0:0:0:1/erin"}},
      {"::ffff:127.0.0.1", "fay", {"fay", "::ffff:127.0.0.1/fay"}},
      {"127.0.0.2", "gus", {"gus", "127.0.0.2", "127.0.0.2/gus"}},
      {"", "dave", {"dave"}},
      {"192.0.2.9", "", {"192.0.2.9"}},
  };
  for (const auto& c : cases) {
    fail(c.ip, c.user, "x");
    for (const auto& key : c.keys) EXPECT_EQ(record(key).LockExpireAt, kT0 + 600) << key;
  }
  for (const char* loopback : {"127.0.0.1", "::1", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"}) {
    EXPECT_EQ(record(loopback), Record{}) << loopback;
  }
  EXPECT_EQ(record("/dave"), Record{});
  EXPECT_EQ(record("192.0.2.9/"), Record{});
  EXPECT_EQ(check("192.0.2.1", "alice"), LockStatusUser | LockStatusIP | LockStatusUserIP);
  EXPECT_EQ(check("127.0.0.1", "bob"), LockStatusUser | LockStatusUserIP);
  EXPECT_EQ(check("::1", "carol"), LockStatusUser | LockStatusUserIP);
  EXPECT_EQ(check("::1", "zed"), 0);
  // A lock an older version stored for ::1 no longer blocks the host's own logins.
  ASSERT_TRUE(db->PutRawForTest("::1", Record{kT0 + 600, {}}.Marshal()).has_value());
  EXPECT_EQ(check("::1", "zed"), 0);
  EXPECT_EQ(check("", "dave"), LockStatusUser);
  EXPECT_EQ(check("192.0.2.1", "zed"), LockStatusIP);
  EXPECT_EQ(check("192.0.2.9", ""), LockStatusIP);
}

TEST_F(StoreTest, DisabledRulesNeitherCountNorLock) {
  const config::LockConfig disabled[] = {lockCfg(0, 1, 300), lockCfg(600, 0, 300), lockCfg(600, 1, 0),
                                         lockCfg(-1, 1, 300)};
  int n = 0;
  for (const auto& off : disabled) {
    auto c = std::make_shared<config::Config>(*cfg);
    c->Database = "/mem/" + std::to_string(n++);
    c->UserLock = off;
    c->IPLock = lockCfg(600, 1, 300);
    c->UserIPLock.LockConfig = off;
    auto r = DatabaseOpen(c, DatabaseOptions{.env = &env, .clock = &clock});
    ASSERT_TRUE(r.has_value());
    db = std::move(*r);
    fail("192.0.2.1", "alice", "x");
    EXPECT_EQ(record("alice"), Record{});
    EXPECT_EQ(record("192.0.2.1/alice"), Record{});
    EXPECT_EQ(check("192.0.2.1", "alice"), LockStatusIP);
    ASSERT_TRUE(db->Close().has_value());
  }
}

TEST_F(StoreTest, WhitelistsOnlyChangeCheckLock) {
  zlk::testing::TempDir dir;
  cfg->UserLock = lockCfg(600, 1, 300);
  cfg->IPLock = lockCfg(600, 1, 300);
  cfg->UserIPLock.LockConfig = lockCfg(600, 1, 300);
  open();
  db->WithUserWhitelist(whitelist::NewUserWhiteList(dir.Write("users.txt", "alice\n")))
      .WithUserIPWhitelist(whitelist::NewUserIPWhiteList(dir.Write("pairs.txt", "bob 10.0.0.0/8\n")));
  fail("192.0.2.1", "alice", "x");
  fail("10.1.1.1", "bob", "x");
  fail("192.0.2.2", "root", "x");
  EXPECT_EQ(record("alice").LockExpireAt, kT0 + 600) << "counted all the same";
  EXPECT_EQ(record("10.1.1.1/bob").LockExpireAt, kT0 + 600);
  EXPECT_EQ(check("192.0.2.1", "alice"), LockStatusIP | LockStatusUserIP);
  EXPECT_EQ(check("10.1.1.1", "bob"), LockStatusUser | LockStatusIP);
  EXPECT_EQ(check("192.0.2.2", "root"), LockStatusIP | LockStatusUserIP);
}

// The operator's explanation goes through the same check and names the whitelist line
// that exempted the account or the pair.
TEST_F(StoreTest, TracedCheckNamesTheWhitelistLine) {
  zlk::testing::TempDir dir;
  cfg->UserLock = lockCfg(600, 1, 300);
  cfg->UserIPLock.LockConfig = lockCfg(600, 1, 300);
  open();
  const std::string users = dir.Write("users.txt", "# ops\nalice\n");
  const std::string pairs = dir.Write("pairs.txt", "bob 192.0.2.0/24\n\nalice 10.0.0.0/8\n");
  db->WithUserWhitelist(whitelist::NewUserWhiteList(users))
      .WithUserIPWhitelist(whitelist::NewUserIPWhiteList(pairs));
  struct Steps final : Trace {
    void Step(std::string_view name, std::string detail) override {
      text += std::string(name) + ": " + detail + "\n";
    }
    std::string text;
  } steps;
  auto st = db->CheckLock("10.1.2.3", "alice", &steps);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
  EXPECT_NE(steps.text.find("account: listed in the account whitelist (" + users + ":2)\n"),
            std::string::npos)
      << steps.text;
  EXPECT_NE(steps.text.find("pair: listed in the account/IP whitelist (" + pairs + ":3)\n"),
            std::string::npos)
      << steps.text;
}

TEST_F(StoreTest, AutowhitelistLife) {
  cfg->IPLock = lockCfg(600, 1, 300);
  cfg->UserIPLock.AutowhitelistTimeout = 1000;
  open();
  at(0);
  fail("192.0.2.1", "alice", "x");
  EXPECT_EQ(check("192.0.2.1", "alice"), LockStatusIP);
  success("192.0.2.1", "alice");
  EXPECT_EQ(record("192.0.2.1/alice|SUCCESS"), (Record{kT0 + 1000, {{"", kT0 + 1000}}}));
  EXPECT_EQ(record("192.0.2.1").LockExpireAt, kT0 + 600) << "a success never touches the IP";
  // Locked account and IP, but the pair is auto-whitelisted.
  at(100);
  for (const char* id : {"a", "b", "c"}) fail("192.0.2.1", "alice", id);
  EXPECT_EQ(check("192.0.2.1", "alice"), 0);
  EXPECT_EQ(check("192.0.2.2", "alice"), LockStatusUser);
  // A success while auto-whitelisted clears nothing and does not prolong.
  at(500);
  success("192.0.2.1", "alice");
  EXPECT_EQ(record("alice").LockExpireAt, kT0 + 700);
  EXPECT_EQ(record("192.0.2.1/alice|SUCCESS").LockExpireAt, kT0 + 1000);
  at(1000);
  EXPECT_EQ(check("192.0.2.1", "alice"), 0);
  at(1001);
  EXPECT_EQ(check("192.0.2.1", "alice"), 0) << "every lock has ended as well";
  // After it ended, a success clears the account and re-arms the mark.
  at(1002);
  for (const char* id : {"d", "e", "f"}) fail("192.0.2.1", "alice", id);
  success("192.0.2.1", "alice");
  EXPECT_EQ(record("alice"), Record{});
  EXPECT_EQ(record("192.0.2.1/alice|SUCCESS"), (Record{kT0 + 2002, {{"", kT0 + 2002}}}));
}

TEST_F(StoreTest, SuccessClearsAccountAndPair) {
  cfg->IPLock = lockCfg(600, 1, 300);
  cfg->UserIPLock.LockConfig = lockCfg(600, 1, 300);
  open();
  zlk::testing::LogCapture logs;
  fail("192.0.2.1", "alice", "x");
  success("192.0.2.1", "alice");
  EXPECT_EQ(record("alice"), Record{});
  EXPECT_EQ(record("192.0.2.1/alice"), Record{});
  EXPECT_EQ(record("192.0.2.1").LockExpireAt, kT0 + 600);
  EXPECT_EQ(record("192.0.2.1/alice|SUCCESS"), Record{}) << "auto-whitelisting is off";
  EXPECT_TRUE(logs.Contains("---[db]->> del alice"));
  EXPECT_TRUE(logs.Contains("---[db]->> del 192.0.2.1/alice"));
  success("", "");  // nothing to do
}

// Failures and successes under names shaped like another subject's key count against the
// name itself; the sweep reads their records back and drops them when they end.
TEST_F(StoreTest, NamesShapedLikeOtherKeysTouchOnlyTheirOwnRecords) {
  cfg->UserLock = lockCfg(600, 1, 300);
  cfg->IPLock = lockCfg(600, 2, 300);  // one failure never locks the attacker's address
  cfg->UserIPLock.LockConfig = lockCfg(600, 1, 300);
  cfg->UserIPLock.AutowhitelistTimeout = 1000;
  open();
  zlk::testing::LogCapture logs;
  const std::string attacker = "198.51.100.1";
  fail("203.0.113.1", "victim", "x");  // the account every other address finds locked
  struct Case {
    const char* name;
    std::string account;
    std::string ip, user;  // the login whose verdict must not change
    LockStatus want;
  };
  const Case cases[] = {
      {"an address as account", "192.0.2.20", "192.0.2.20", "bob", 0},
      {"an IPv6 address as account", "2001:db8::20", "2001:db8::20", "bob", 0},
      {"auto-whitelist key as account", attacker + "/victim|SUCCESS", attacker, "victim", LockStatusUser},
      {"auto-whitelist key as pair", "victim|SUCCESS", attacker, "victim", LockStatusUser},
      {"pair key as account", attacker + "/carol", attacker, "carol", 0},
  };
  for (const auto& c : cases) {
    fail(attacker, c.account, "y");
    EXPECT_EQ(check(attacker, c.account), LockStatusUser | LockStatusUserIP) << c.name;
    EXPECT_EQ(check(c.ip, c.user), c.want) << c.name;
  }
  // A success under such a name marks and clears only that name, not the address.
  fail("192.0.2.20", "u1", "p");
  fail("192.0.2.20", "u2", "q");
  success(attacker, "192.0.2.20");
  EXPECT_EQ(check(attacker, "192.0.2.20"), 0);
  EXPECT_EQ(check("192.0.2.20", "zed"), LockStatusIP);
  EXPECT_TRUE(logs.Contains("---[db]->> del ~192.0.2.20")) << logs.Text();

  at(1001);
  ASSERT_TRUE(db->SweepForTest().has_value());
  for (const auto& c : cases) {
    EXPECT_EQ(record(UserKey(c.account)), Record{}) << c.name;
    EXPECT_EQ(record(UserIPKey(attacker, c.account)), Record{}) << c.name;
  }
  EXPECT_EQ(record(AutowhitelistKey(attacker, "192.0.2.20")), Record{});
}

TEST_F(StoreTest, TraceLines) {
  open();
  zlk::testing::LogCapture logs;
  EXPECT_EQ(check("", "alice"), 0);
  fail("", "alice", "a");
  const std::string text = logs.Text();
  EXPECT_NE(text.find("msg=\"<--[db]--- alice\" record=nil"), std::string::npos) << text;
  EXPECT_NE(text.find("msg=\"---[db]->> alice\" record=\"{LockExpireAt:0 Attempts:map[a:1700000300]}\""),
            std::string::npos)
      << text;
  fail("", "alice", "a");
  EXPECT_TRUE(
      logs.Contains("msg=\"<--[db]--- alice\" record=\"{LockExpireAt:0 Attempts:map[a:1700000300]}\""));
}

TEST_F(StoreTest, SweepDropsExpiredAndUndecodableRecords) {
  cfg->UserLock = lockCfg(100, 2, 50);
  open();
  at(0);
  fail("", "alice", "a");  // expires at 50
  fail("", "bob", "a");
  fail("", "bob", "b");  // locked until 100, attempts until 50
  fail("", "carol", "a");
  at(40);
  fail("", "carol", "b");  // lock until 140
  ASSERT_TRUE(db->PutRawForTest("dave", "\x92\x01\x02").has_value());
  auto bad = db->CheckLock("", "dave");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error().Message(),
      "read user record: unmarshal: msgpack: attempted to decode type \"array\" with method for \"map\"");
  auto badWrite = db->WriteAttempts("", "dave", "x");
  ASSERT_FALSE(badWrite.has_value());
  EXPECT_TRUE(badWrite.error().Message().starts_with("USER_LOCK: unmarshal: msgpack: "))
      << badWrite.error().Message();

  zlk::testing::LogCapture logs;
  at(101);
  ASSERT_TRUE(db->SweepForTest().has_value());
  EXPECT_TRUE(logs.Contains("---[db]->> del [100 97 118 101]")) << logs.Text();
  EXPECT_EQ(record("alice"), Record{});
  EXPECT_EQ(record("bob"), Record{});
  EXPECT_EQ(record("carol"), (Record{kT0 + 140, {}}));
  EXPECT_EQ(check("", "dave"), 0);
  at(141);
  ASSERT_TRUE(db->SweepForTest().has_value());
  EXPECT_EQ(record("carol"), Record{});
}

// A pass applies its changes in pieces of about a megabyte; every record is still swept
// once, whichever piece it fell in.
TEST_F(StoreTest, SweepOverManyPieces) {
  cfg->UserLock = lockCfg(1000, 100, 50);
  // Everything stays in the memtable: a table flush would start LevelDB's background
  // compaction, whose locking the thread checker cannot see inside the library.
  writeBufferBytes = 64 << 20;
  open();
  const std::string big(300 << 10, 'x');  // four rewritten records fill a piece
  for (int i = 0; i < 10; ++i) {
    at(0);
    fail("", "user" + std::to_string(i), "old");
    fail("", "gone" + std::to_string(i), "a");
    at(30);
    fail("", "user" + std::to_string(i), big + std::to_string(i));
  }
  at(60);  // "old" and every "a" expired, the big identifiers count until 80
  ASSERT_TRUE(db->SweepForTest().has_value());
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(record("user" + std::to_string(i)), (Record{0, {{big + std::to_string(i), kT0 + 80}}}));
    EXPECT_EQ(record("gone" + std::to_string(i)), Record{});
  }
}

TEST_F(StoreTest, SweepTaskRunsEveryMinuteOnTheClock) {
  open();
  ASSERT_TRUE(db->PutRawForTest("dave", "garbage").has_value());
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(seconds(59));
  EXPECT_EQ(db->SweepCountForTest(), 0u);
  EXPECT_FALSE(db->CheckLock("", "dave").has_value());
  clock.Advance(seconds(1));
  for (int i = 0; i < 10000 && db->SweepCountForTest() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(db->SweepCountForTest(), 1u);
  EXPECT_EQ(check("", "dave"), 0);
  // The next wait counts from the end of that pass.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(seconds(60));
  for (int i = 0; i < 10000 && db->SweepCountForTest() == 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(db->SweepCountForTest(), 2u);
}

TEST_F(StoreTest, OpenSweepsAtOnce) {
  cfg->UserLock = lockCfg(100, 5, 50);
  open();
  fail("", "alice", "a");
  ASSERT_TRUE(db->PutRawForTest("bad", "").has_value());
  ASSERT_TRUE(db->Close().has_value());
  at(51);
  open();
  EXPECT_EQ(record("alice"), Record{});
  EXPECT_EQ(record("bad"), Record{});
}

TEST_F(StoreTest, ClosedDatabase) {
  open();
  fail("", "alice", "a");
  ASSERT_TRUE(db->Close().has_value());
  ASSERT_TRUE(db->Close().has_value()) << "a second Close is fine";
  auto c = db->CheckLock("", "alice");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "database: closed");
  EXPECT_TRUE(IsErrClosed(c.error()));
  auto w = db->WriteAttempts("", "alice", "b");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "database: closed");
  auto s = db->SweepForTest();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(IsErrClosed(s.error()));
  // RemoveSuccess does not look at the flag: the released store answers.
  auto r = db->RemoveSuccess("", "alice");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "batch write: leveldb: closed");
  cfg->UserIPLock.AutowhitelistTimeout = 10;
  db.reset();
  open();
  ASSERT_TRUE(db->Close().has_value());
  r = db->RemoveSuccess("192.0.2.1", "alice");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "read user/ip autowhitelist record: get record: leveldb: closed");
}

TEST_F(StoreTest, ConcurrentWritersLoseNothing) {
  cfg->UserLock = lockCfg(600, 1000000, 3600);
  cfg->IPLock = lockCfg(600, 1000000, 3600);
  open();
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(db->WriteAttempts("192.0.2.1", "alice", std::to_string(t * kEach + i)).has_value());
        ASSERT_TRUE(db->CheckLock("192.0.2.1", "alice").has_value());
        if (i % 50 == 0) {
          ASSERT_TRUE(db->SweepForTest().has_value());
        }
        if (i % 20 == 0) {
          ASSERT_TRUE(db->RemoveSuccess("", "bob").has_value());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(record("alice").Attempts.size(), size_t{kThreads * kEach});
  EXPECT_EQ(record("192.0.2.1").Attempts.size(), size_t{kThreads * kEach});
}

// Writers of overlapping records (two accounts from three addresses, so the same account,
// address and pair records under different combinations of record locks) while sweeps
// rewrite every one of those records on each pass: a pass that read a record before a
// writer's change and wrote it back after would drop that attempt.
TEST_F(StoreTest, SweepsAndWritersOfSharedRecordsLoseNothing) {
  constexpr int64_t kPeriod = 200;
  cfg->UserLock = lockCfg(600, 1000000, kPeriod);
  cfg->IPLock = lockCfg(600, 1000000, kPeriod);
  cfg->UserIPLock.LockConfig = lockCfg(600, 1000000, kPeriod);
  // All in the memtable: this is about the record locks, and a compaction scheduled from
  // a writer thread would cross into LevelDB's uninstrumented background thread.
  writeBufferBytes = 64 << 20;
  open();
  const std::vector<std::string> users = {"alice", "bob"};
  const std::vector<std::string> ips = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
  // Old attempts that stop counting one per second from kPeriod on, in every record, so
  // each sweep pass below (one second later than the one before) rewrites them all.
  for (int64_t k = 0; k < kPeriod; ++k) {
    at(k);
    for (const auto& u : users) {
      for (const auto& ip : ips) fail(ip, u, "old-" + std::to_string(k));
    }
  }
  at(kPeriod);
  constexpr int kWriters = 4, kEach = 150;
  std::atomic<int> writing{kWriters};
  std::thread sweeper([&] {
    for (int64_t t = kPeriod; writing.load() > 0 || t <= 2 * kPeriod; ++t) {
      if (t <= 2 * kPeriod) at(t);
      ASSERT_TRUE(db->SweepForTest().has_value());
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const auto id = "w" + std::to_string(w) + "-" + std::to_string(i);
        ASSERT_TRUE(
            db->WriteAttempts(ips[static_cast<size_t>(i) % ips.size()], users[w % 2], id).has_value());
      }
      writing.fetch_sub(1);
    });
  }
  for (auto& t : writers) t.join();
  sweeper.join();
  // What each record must hold: every new attempt that counts in it, and no old one (the
  // new ones, written from kPeriod on, count until 2 * kPeriod at least).
  std::map<std::string, std::set<std::string>> want;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) {
      const auto id = "w" + std::to_string(w) + "-" + std::to_string(i);
      const std::string& ip = ips[static_cast<size_t>(i) % ips.size()];
      want[UserKey(users[w % 2])].insert(id);
      want[IPKey(ip)].insert(id);
      want[UserIPKey(ip, users[w % 2])].insert(id);
    }
  }
  ASSERT_TRUE(db->SweepForTest().has_value());
  for (const auto& [key, ids] : want) {
    std::set<std::string> got;
    for (const auto& [id, expiry] : record(key).Attempts) got.insert(id);
    EXPECT_EQ(got, ids) << key;
  }
}

}  // namespace
}  // namespace zlk::store
