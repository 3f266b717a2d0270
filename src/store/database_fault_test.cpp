// The store's error paths, driven by an in-memory LevelDB that fails on demand.
#include <gtest/gtest.h>

#include "store/database.hpp"
#include "store/database_test_util.hpp"

namespace zlk::store {
namespace {

// Puts the records into a table file (a reopen moves the log into one), so that reads go
// to the file; the block cache is off so every read reaches it.
class StoreFaultTest : public StoreTest {
 protected:
  StoreFaultTest() {
    cacheBytes = 0;
    cfg->UserLock = lockCfg(600, 1, 300);
    cfg->IPLock = lockCfg(600, 1, 300);
    cfg->UserIPLock.LockConfig = lockCfg(600, 1, 300);
  }
  void seedAndReopen() {
    open();
    fail("192.0.2.1", "alice", "a");
    ASSERT_TRUE(db->Close().has_value());
    open();
  }
};

TEST_F(StoreFaultTest, OpenFailureIsReturnedAsIs) {
  env.failCreate = true;
  auto r = tryOpen();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("IO error: ", 0), 0u) << r.error().Message();
  ASSERT_NE(r.error().As<StoreError>(), nullptr);
  EXPECT_EQ(r.error().As<StoreError>()->code, StoreError::kIOError);
  env.failCreate = false;
  open();  // nothing was left locked
}

TEST_F(StoreFaultTest, FirstSweepFailureClosesTheStore) {
  seedAndReopen();
  ASSERT_TRUE(db->Close().has_value());
  env.failReads = true;
  auto r = tryOpen();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("expire old: iterator: IO error: ", 0), 0u) << r.error().Message();
  env.failReads = false;
  open();  // the failed open released the store
  EXPECT_EQ(record("alice").LockExpireAt, kT0 + 600);
}

TEST_F(StoreFaultTest, ReadFailures) {
  seedAndReopen();
  env.failReads = true;
  struct Case {
    const char* ip;
    const char* user;
    const char* prefix;
  };
  // Keys that exist; a missing one is answered by the Bloom filter without a read.
  const Case cases[] = {
      {"", "alice", "read user record: get record: IO error: "},
      {"192.0.2.1", "nobody", "read ip record: get record: IO error: "},
  };
  for (const auto& c : cases) {
    auto r = db->CheckLock(c.ip, c.user);
    ASSERT_FALSE(r.has_value()) << c.user;
    EXPECT_EQ(r.error().Message().rfind(c.prefix, 0), 0u) << r.error().Message();
  }
  EXPECT_EQ(check("", "nobody"), 0);
  auto w = db->WriteAttempts("192.0.2.1", "alice", "b");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message().rfind("USER_LOCK: get record: IO error: ", 0), 0u) << w.error().Message();
  auto s = db->SweepForTest();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message().rfind("iterator: IO error: ", 0), 0u) << s.error().Message();
  env.failReads = false;
  EXPECT_EQ(record("alice"), (Record{kT0 + 600, {{"a", kT0 + 300}}})) << "the failed attempt stored nothing";
}

TEST_F(StoreFaultTest, FailedStepDropsTheWholeBatch) {
  open();
  ASSERT_TRUE(db->PutRawForTest("192.0.2.1/alice", "\xc0").has_value());
  auto w = db->WriteAttempts("192.0.2.1", "alice", "a");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(),
            "USER_IP_LOCK: unmarshal: msgpack: attempted to decode type \"nil\" with method for \"map\"");
  EXPECT_EQ(record("alice"), Record{});
  EXPECT_EQ(record("192.0.2.1"), Record{});
}

TEST_F(StoreFaultTest, WriteFailures) {
  open();
  ASSERT_TRUE(db->WriteAttempts("192.0.2.1", "alice", "first").has_value());
  const Record before = record("alice");
  env.failWrites = true;
  auto w = db->WriteAttempts("192.0.2.1", "alice", "a");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message().rfind("batch write: IO error: ", 0), 0u) << w.error().Message();
  // Nothing of the failed write is read back.
  EXPECT_EQ(record("alice"), before);
  auto r = db->RemoveSuccess("192.0.2.1", "alice");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("batch write: ", 0), 0u) << r.error().Message();
}

}  // namespace
}  // namespace zlk::store
