// Shared set-up of the store tests: a configuration with only the account lock on, a fake
// clock at a round start time, and an in-memory LevelDB that can be made to fail.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "config/config.hpp"
#include "store/database.hpp"
#include "store/fault_env.hpp"
#include "testing/fake_clock.hpp"

namespace zlk::store {

inline constexpr int64_t kT0 = 1'700'000'000;

inline config::LockConfig lockCfg(int64_t timeout, int attempts, int64_t period) {
  return config::LockConfig{
      .Timeout = timeout, .Attempts = attempts, .Period = period, .WhitelistFileName = ""};
}

// Tests adjust cfg and the two buffer sizes first and then call open(), because the sizes are
// handed over only when a database is opened. The helpers below go through db and so need an
// open() before them.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    cfg = std::make_shared<config::Config>();
    cfg->Database = "/var/db";
    // Three distinct attempts that still count lock the account for 600 seconds: failures at 0, 10
    // and 30 lock it until kT0 + 630.
    cfg->UserLock = lockCfg(600, 3, 300);
    cfg->IPLock = lockCfg(0, 0, 0);
    cfg->UserIPLock.LockConfig = lockCfg(0, 0, 0);
    cfg->UserIPLock.AutowhitelistTimeout = 0;
  }
  ~StoreTest() override {
    if (db) (void)db->Close();
  }

  Result<std::unique_ptr<Database>> tryOpen() {
    return DatabaseOpen(cfg, DatabaseOptions{.env = &env,
                                             .clock = &clock,
                                             .blockCacheBytes = cacheBytes,
                                             .writeBufferBytes = writeBufferBytes});
  }
  // Opening again finds the earlier records, since env outlives the database. The old db is
  // replaced only after the new one has opened, so a test closes or resets it first.
  void open() {
    auto r = tryOpen();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    db = std::move(*r);
  }
  // Moves the clock to kT0 + s.
  void at(int64_t s) { clock.Set(FromUnixSeconds(kT0 + s)); }
  Record record(const std::string& key) {
    auto r = db->ReadRecordForTest(key);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(Record{});
  }
  // An error yields -1, which cannot be mistaken for 0, the unlocked status.
  LockStatus check(std::string_view ip, std::string_view user) {
    auto r = db->CheckLock(ip, user);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(-1);
  }
  // ASSERT_TRUE returns from this helper only, so the calling test carries on after a failure.
  void fail(std::string_view ip, std::string_view user, std::string_view id) {
    auto s = db->WriteAttempts(ip, user, id);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
  }
  void success(std::string_view ip, std::string_view user) {
    auto s = db->RemoveSuccess(ip, user);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
  }

  std::shared_ptr<config::Config> cfg;
  FakeClock clock{FromUnixSeconds(kT0)};
  FaultEnv env;
  size_t cacheBytes = 8 << 20;
  size_t writeBufferBytes = 2 << 20;
  // Declared last and so destroyed first, before the clock and env whose addresses it was given.
  std::unique_ptr<Database> db;
};

}  // namespace zlk::store
