// The network rule: an attacker holding many addresses of one network is one subject, with
// the exemptions of the IP rule; and the roaming owner's auto-whitelist mark per network.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "store/database_test_util.hpp"
#include "testing/temp_dir.hpp"
#include "whitelist/lists.hpp"

namespace zlk::store {
namespace {

class NetRuleTest : public StoreTest {
 protected:
  NetRuleTest() {
    cfg->UserLock = lockCfg(0, 0, 0);
    cfg->IPLock = lockCfg(300, 10, 300);
    cfg->UserIPLock.LockConfig = lockCfg(300, 10, 300);
    cfg->UserIPLock.AutowhitelistTimeout = 3600;
    cfg->NetLock.LockConfig = lockCfg(1800, 20, 600);
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    EXPECT_TRUE(db->Scan([&](std::string_view k, const Record&) {
      out.emplace_back(k);
      return true;
    }));
    return out;
  }
  // The i-th address of the attacker's /64.
  static std::string attacker(int i) { return fmt::format("2001:db8:aa:1:{:x}:{:x}::1", i >> 12, i & 0xfff); }
};

// 10,000 addresses of one /64, one guess each: the IP rule never sees a second attempt,
// the network rule locks the /64 after its attempts, for every address in it.
TEST_F(NetRuleTest, ManyAddressesOfOneNetworkAreOneSubject) {
  open();
  at(0);
  int let = 0;
  for (int i = 0; i < 10000; ++i) {
    const std::string ip = attacker(i);
    if (check(ip, "victim") == 0) {
      ++let;
      fail(ip, "victim", fmt::format("guess{}", i));
    }
  }
  EXPECT_EQ(let, 20);
  EXPECT_EQ(check("2001:db8:aa:1:ffff::9", "other"), LockStatusNet);
  EXPECT_EQ(check("2001:db8:aa:2::9", "other"), 0);  // the next /64 is another network
  EXPECT_EQ(record("|net|2001:db8:aa:1::/64").LockExpireAt, kT0 + 1800);
  EXPECT_EQ(check(attacker(3), "victim") & LockStatusIP, 0);
  at(1801);
  EXPECT_EQ(check(attacker(5), "victim"), 0);
}

TEST_F(NetRuleTest, PrefixesPerFamily) {
  cfg->NetLock.Prefix4 = 24;
  cfg->NetLock.Prefix6 = 48;
  open();
  at(0);
  for (int i = 0; i < 20; ++i) fail(fmt::format("192.0.2.{}", i + 1), "", fmt::format("g{}", i));
  for (int i = 0; i < 20; ++i) fail(fmt::format("2001:db8:bb:{:x}::1", i), "", fmt::format("g{}", i));
  // The loopback address is never counted, as by the IP rule.
  for (int i = 0; i < 20; ++i) fail("127.0.0.1", "", fmt::format("g{}", i));
  EXPECT_EQ(check("192.0.2.200", ""), LockStatusNet);
  EXPECT_EQ(check("192.0.3.1", ""), 0);
  EXPECT_EQ(check("2001:db8:bb:ffff::1", ""), LockStatusNet);
  EXPECT_EQ(check("127.0.0.2", ""), 0);
  std::set<std::string> nets;
  for (const std::string& k : keys())
    if (k.starts_with("|net|")) nets.insert(k);
  EXPECT_EQ(nets, (std::set<std::string>{"|net|192.0.2.0/24", "|net|2001:db8:bb::/48"}));
}

// At a prefix as wide as the address the rule leaves that family to the IP rule; with the
// rule off nothing of it is written: the store holds the keys it held before the rule.
TEST_F(NetRuleTest, RuleOffOrExactWritesNothingOfItsOwn) {
  for (const bool off : {true, false}) {
    SCOPED_TRACE(off ? "rule off" : "prefixes exact");
    cfg->Database = off ? "/var/db-off" : "/var/db-exact";  // a store each, in memory
    cfg->NetLock.LockConfig = off ? config::NetLockConfig().LockConfig : lockCfg(1800, 20, 600);
    cfg->NetLock.Prefix6 = off ? 64 : 128;
    cfg->NetLock.Prefix4 = 32;
    open();
    at(0);
    for (int i = 0; i < 30; ++i) fail(attacker(i), "u", fmt::format("g{}", i));
    for (int i = 0; i < 30; ++i) fail(fmt::format("192.0.2.{}", i), "u", fmt::format("g{}", i));
    for (const std::string& k : keys()) EXPECT_FALSE(k.starts_with("|")) << k;
    EXPECT_EQ(check(attacker(99), "u"), 0);
    ASSERT_TRUE(db->Close());
    db.reset();
  }
}

TEST_F(NetRuleTest, ExemptionsOfTheIPRule) {
  zlk::testing::TempDir dir;
  open();
  db->WithUserWhitelist(whitelist::NewUserWhiteList(dir.Write("users.txt", "wally\n")));
  db->WithUserIPWhitelist(
      whitelist::NewUserIPWhiteList(dir.Write("pairs.txt", "paula 2001:db8:aa:1::/64\n")));
  at(0);
  success("2001:db8:aa:1::77", "owner");
  for (int i = 0; i < 20; ++i) fail(attacker(i), "victim", fmt::format("g{}", i));
  EXPECT_EQ(check(attacker(1000), "victim"), LockStatusNet);
  EXPECT_EQ(check("2001:db8:aa:1::77", "owner"), 0);  // auto-whitelisted pair
  EXPECT_EQ(check(attacker(1000), "wally"), 0);       // whitelisted account
  EXPECT_EQ(check(attacker(1000), "paula"), 0);       // whitelisted pair
  // With the account and pair rules off, their whitelists still spare the account.
  cfg->UserIPLock.LockConfig = lockCfg(0, 0, 0);
  EXPECT_EQ(check(attacker(1000), "wally"), 0);
  EXPECT_EQ(check(attacker(1000), "paula"), 0);
  EXPECT_EQ(check(attacker(1000), "victim"), LockStatusNet);
}

TEST_F(NetRuleTest, SharedNetworkLocksCountBehindTheSameExemptions) {
  struct Shared final : SharedLocks {
    bool Locked(LockKind kind, std::string_view subject, int64_t) override {
      return kind == LockKind::kNet && subject == "2001:db8:cc:1::/64";
    }
  } shared;
  open();
  db->WithSharedLocks(&shared);
  at(0);
  EXPECT_EQ(check("2001:db8:cc:1::5", "x"), LockStatusNet | LockStatusSharedNet);
  EXPECT_EQ(check("2001:db8:cc:2::5", "x"), 0);
  success("2001:db8:cc:1::5", "x");
  EXPECT_EQ(check("2001:db8:cc:1::5", "x"), 0);
}

// USER_IP_LOCK_AUTOWHITELIST_PREFIX6 64: a new privacy address of the owner's /64 is as
// familiar as the old one; other networks and IPv4 neighbours are not.
TEST_F(NetRuleTest, OwnerWhoRoamsWithinTheNetworkKeepsThePass) {
  for (const int prefix : {128, 64}) {
    SCOPED_TRACE(prefix);
    cfg->UserIPLock.AutowhitelistPrefix6 = prefix;
    cfg->Database = fmt::format("/var/db-{}", prefix);  // a store each, in memory
    cfg->NetLock.LockConfig = lockCfg(0, 0, 0);
    cfg->IPLock = lockCfg(300, 1, 300);
    open();
    at(0);
    success("2001:db8:dd:1::aaaa", "owner");
    success("192.0.2.10", "owner");
    for (const char* ip : {"2001:db8:dd:1::bbbb", "2001:db8:dd:2::1", "192.0.2.11", "2001:db8:dd:1::aaaa"}) {
      fail(ip, "", "x");
    }
    EXPECT_EQ(check("2001:db8:dd:1::aaaa", "owner"), 0);
    EXPECT_EQ(check("2001:db8:dd:1::bbbb", "owner"), prefix == 64 ? 0 : LockStatusIP);
    EXPECT_EQ(check("2001:db8:dd:2::1", "owner"), LockStatusIP);
    EXPECT_EQ(check("192.0.2.10", "owner"), 0);
    EXPECT_EQ(check("192.0.2.11", "owner"), LockStatusIP);  // IPv4 stays exact
    std::set<std::string> marks;
    for (const std::string& k : keys())
      if (k.ends_with("|SUCCESS")) marks.insert(k);
    if (prefix == 64) {
      EXPECT_EQ(marks,
                (std::set<std::string>{"2001:db8:dd:1::/64/owner|SUCCESS", "192.0.2.10/owner|SUCCESS"}));
    } else {
      EXPECT_EQ(marks,
                (std::set<std::string>{"2001:db8:dd:1::aaaa/owner|SUCCESS", "192.0.2.10/owner|SUCCESS"}));
    }
    ASSERT_TRUE(db->Close());
    db.reset();
  }
}

}  // namespace
}  // namespace zlk::store
