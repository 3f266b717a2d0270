// The store on the real file system, read back by programs that are not the agent.
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "platform/command.hpp"
#include "store/database.hpp"
#include "store/database_test_util.hpp"
#include "testing/fake_clock.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::store {
namespace {

// Decodes every value of a dump with the msgpack module (Debian's python3-msgpack), which
// refuses trailing bytes, and writes {hexkey: {"e": int, "a": {hexid: int}}} as JSON.
constexpr const char* kDecodeScript = R"(
import json, sys, msgpack
out = {}
for line in open(sys.argv[1]):
    key, value = line.split()
    obj = msgpack.unpackb(bytes.fromhex(value), raw=True, strict_map_key=False)
    assert set(obj) == {b"e", b"a"}, obj
    out[key] = {"e": obj[b"e"], "a": {k.hex(): v for k, v in obj[b"a"].items()}}
json.dump(out, open(sys.argv[2], "w"))
)";

// A store under dir/db/ that locks an account at its second attempt; no other rule.
std::shared_ptr<config::Config> storeIn(const zlk::testing::TempDir& dir) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Database = dir.File("db") + "/";
  cfg->UserLock = lockCfg(600, 2, 300);
  cfg->IPLock = lockCfg(0, 0, 0);
  cfg->UserIPLock.LockConfig = lockCfg(0, 0, 0);
  return cfg;
}

TEST(DatabaseFsTest, StockReadersReadTheStore) {
  zlk::testing::TempDir dir;
  auto cfg = storeIn(dir);
  cfg->IPLock = lockCfg(600, 5, 300);
  FakeClock clock(FromUnixSeconds(kT0));
  EXPECT_EQ(DatabasePath(*cfg), dir.File("db/leveldb"));
  {
    auto db = DatabaseOpen(cfg, DatabaseOptions{.clock = &clock});
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    ASSERT_TRUE((*db)->WriteAttempts("192.0.2.1", "alice", "h1").has_value());
    ASSERT_TRUE((*db)->WriteAttempts("192.0.2.1", "alice", std::string(40, 'z')).has_value());
    ASSERT_TRUE((*db)->Close().has_value());
  }
  struct stat st;
  ASSERT_EQ(stat(dir.File("db/leveldb/CURRENT").c_str(), &st), 0);

  const std::string dump = dir.File("dump.txt"), json = dir.File("records.json");
  auto& run = platform::LinuxCommandRunner();
  auto s = run.Run(ZLK_LEVELDB_DUMP, {DatabasePath(*cfg), dump}, std::chrono::seconds(30));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  s = run.Run("/usr/bin/python3", {"-c", kDecodeScript, dump, json}, std::chrono::seconds(30));
  ASSERT_TRUE(s.has_value()) << "python3 with msgpack: " << s.error().Message();

  const nlohmann::json got = nlohmann::json::parse(std::ifstream(json));
  const std::string longId = HexEncode(std::string(40, 'z'));
  const nlohmann::json want = {
      {HexEncode(std::string("alice")),
       {{"e", kT0 + 600}, {"a", {{HexEncode(std::string("h1")), kT0 + 300}, {longId, kT0 + 300}}}}},
      {HexEncode(std::string("192.0.2.1")),
       {{"e", 0}, {"a", {{HexEncode(std::string("h1")), kT0 + 300}, {longId, kT0 + 300}}}}},
  };
  EXPECT_EQ(got, want) << got.dump();

  // The data survives a reopen, and a drop removes the directory. The reopen turns the
  // log into a table file, so the lock below is read from a table.
  {
    auto db = DatabaseOpen(cfg, DatabaseOptions{.clock = &clock});
    ASSERT_TRUE(db.has_value());
    bool table = false;
    for (const auto& e : std::filesystem::directory_iterator(DatabasePath(*cfg))) {
      table = table || e.path().extension() == ".ldb";
    }
    EXPECT_TRUE(table);
    auto lock = (*db)->CheckLock("192.0.2.1", "alice");
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(*lock, LockStatusUser);
    auto again = DatabaseOpen(cfg, DatabaseOptions{.clock = &clock});
    ASSERT_FALSE(again.has_value()) << "one process at a time";
  }
  ASSERT_TRUE(DatabaseDrop(*cfg).has_value());
  EXPECT_NE(stat(dir.File("db/leveldb").c_str(), &st), 0);
  EXPECT_EQ(stat(dir.File("db").c_str(), &st), 0);
  ASSERT_TRUE(DatabaseDrop(*cfg).has_value()) << "a missing directory is no error";
}

// Stores written before the tables went uncompressed hold Snappy blocks: an upgraded agent
// reads them, and beside them the uncompressed table its reopen writes out of the log.
TEST(DatabaseFsTest, TablesWrittenCompressedAreStillRead) {
  zlk::testing::TempDir dir;
  auto cfg = storeIn(dir);
  FakeClock clock(FromUnixSeconds(kT0));
  std::filesystem::create_directories(DatabasePath(*cfg));
  {
    leveldb::Options o;
    o.create_if_missing = true;
    o.compression = leveldb::kSnappyCompression;
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(o, DatabasePath(*cfg), &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    // Alike records, so that their blocks do compress.
    const std::string locked = Record{kT0 + 600, {{"h1", kT0 + 300}, {"h2", kT0 + 300}}}.Marshal();
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(db->Put({}, "user" + std::to_string(i), locked).ok());
    db->CompactRange(nullptr, nullptr);
  }
  for (int pass = 0; pass < 2; ++pass) {
    auto db = DatabaseOpen(cfg, DatabaseOptions{.clock = &clock});
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    for (const char* user : {"user0", "user1234", "user1999"}) {
      auto lock = (*db)->CheckLock("", user);
      ASSERT_TRUE(lock.has_value()) << lock.error().Message();
      EXPECT_EQ(*lock, LockStatusUser) << user << " pass " << pass;
    }
    if (pass == 0) {
      ASSERT_TRUE((*db)->WriteAttempts("", "newcomer", "a").has_value());
      ASSERT_TRUE((*db)->WriteAttempts("", "newcomer", "b").has_value());
    }
    auto lock = (*db)->CheckLock("", "newcomer");
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(*lock, LockStatusUser) << "pass " << pass;
    ASSERT_TRUE((*db)->Close().has_value());
  }
}

// Sets the process umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The records name accounts and addresses, and whoever writes them can lock out or
// whitelist anyone: the store is private to its owner under any umask, and a store left
// with looser modes is made private when it is opened.
TEST(DatabaseFsTest, PrivateWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    ScopedUmask scopedMask(mask);
    zlk::testing::TempDir dir;
    auto cfg = std::make_shared<config::Config>();
    cfg->Database = dir.File("parent/db");  // both directories missing
    cfg->UserLock = lockCfg(600, 2, 300);
    FakeClock clock(FromUnixSeconds(kT0));
    const std::string path = DatabasePath(*cfg);
    auto openWriteClose = [&] {
      auto db = DatabaseOpen(cfg, DatabaseOptions{.clock = &clock});
      ASSERT_TRUE(db.has_value()) << db.error().Message();
      ASSERT_TRUE((*db)->WriteAttempts("192.0.2.1", "alice", "h1").has_value());
      ASSERT_TRUE((*db)->Close().has_value());
    };
    auto expectPrivate = [&](const char* when) {
      for (const std::string& d : {dir.File("parent"), dir.File("parent/db"), path}) {
        EXPECT_EQ(modeOf(d), 0700u) << d << " umask " << mask << " " << when;
      }
      size_t files = 0;
      for (const auto& e : std::filesystem::directory_iterator(path)) {
        ++files;
        EXPECT_EQ(modeOf(e.path()), 0600u) << e.path() << " umask " << mask << " " << when;
      }
      EXPECT_GE(files, 4u) << when;  // CURRENT, LOCK, LOG, MANIFEST, the log file
    };
    openWriteClose();
    openWriteClose();  // a reopen writes new files
    expectPrivate("new");

    // As an older agent under umask 022 left it.
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    for (const auto& e : std::filesystem::directory_iterator(path))
      ASSERT_EQ(chmod(e.path().c_str(), 0644), 0);
    openWriteClose();
    expectPrivate("reopened");
  }
}

TEST(DatabaseFsTest, Path) {
  config::Config cfg;
  struct Case {
    const char* setting;
    const char* path;
  };
  const Case cases[] = {{"", "/leveldb"},
                        {"/opt/db", "/opt/db/leveldb"},
                        {"/opt/db/", "/opt/db/leveldb"},
                        {"/opt//x/../db", "/opt/db/leveldb"},
                        {"rel", "rel/leveldb"}};
  for (const auto& c : cases) {
    cfg.Database = c.setting;
    EXPECT_EQ(DatabasePath(cfg), c.path) << c.setting;
  }
}

}  // namespace
}  // namespace zlk::store
