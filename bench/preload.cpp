// Fills a lockout store with N records before the agent starts, written straight into
// LevelDB with the store's own key scheme, record encoding and filter policy, then
// compacted, so the agent opens a store as it would look after a long life.
//
// Records come in threes per subject i: the account "user<i>", the IP "10.a.b.c" and the
// pair, each holding one attempt that counts for a year (no lock), the names the load
// generator uses.
//
// usage: zlk_preload DB_DIR RECORDS   (the store lands in DB_DIR/leveldb, as mod_db_path)
#include <fmt/format.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "store/database.hpp"
#include "store/record.hpp"

namespace zlk::bench {
namespace {

int run(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zlk_preload DB_DIR RECORDS\n");
    return 2;
  }
  config::Config cfg;
  cfg.Database = argv[1];
  const int64_t records = std::stoll(argv[2]);
  const int64_t subjects = records / 3;

  std::error_code ec;
  std::filesystem::create_directories(cfg.Database, ec);  // LevelDB makes only the last level
  std::unique_ptr<const leveldb::FilterPolicy> filter(leveldb::NewBloomFilterPolicy(10));
  leveldb::Options o;
  o.create_if_missing = true;
  o.error_if_exists = true;
  o.filter_policy = filter.get();
  leveldb::DB* raw = nullptr;
  auto s = leveldb::DB::Open(o, store::DatabasePath(cfg), &raw);
  if (!s.ok()) {
    std::fprintf(stderr, "open %s: %s\n", store::DatabasePath(cfg).c_str(), s.ToString().c_str());
    return 1;
  }
  std::unique_ptr<leveldb::DB> db(raw);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string value = store::Record{0, {{"preload", now + 365 * 86400}}}.Marshal();
  leveldb::WriteBatch batch;
  for (int64_t i = 0; i < subjects; ++i) {
    const std::string user = fmt::format("user{:07}", i);
    const std::string ip = fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    batch.Put(store::UserKey(user), value);
    batch.Put(store::IPKey(ip), value);
    batch.Put(store::UserIPKey(ip, user), value);
    if (i % 1000 == 999) {
      if (s = db->Write(leveldb::WriteOptions(), &batch); !s.ok()) break;
      batch.Clear();
    }
  }
  if (s.ok()) s = db->Write(leveldb::WriteOptions(), &batch);
  if (!s.ok()) {
    std::fprintf(stderr, "write: %s\n", s.ToString().c_str());
    return 1;
  }
  db->CompactRange(nullptr, nullptr);
  std::printf("%lld records\n", static_cast<long long>(subjects * 3));
  return 0;
}

}  // namespace
}  // namespace zlk::bench

int main(int argc, char** argv) {
  return zlk::bench::run(argc, argv);
}
