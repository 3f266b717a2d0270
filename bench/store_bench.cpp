// CheckLock and WriteAttempts against a LevelDB store on the file system holding 10
// thousand or 1 million records (a third each account, IP and account/IP records).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "store/database.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::store {
namespace {

constexpr int64_t kT0 = 1'700'000'000;

// Time moves only when the benchmark says so, and the sweep never comes due: a sweep of
// a million records every few thousand iterations would measure the sweep instead.
class BenchClock final : public Clock {
 public:
  TimePoint Now() override { return FromUnixSeconds(kT0 + ticks.load(std::memory_order_relaxed)); }
  bool SleepUntil(TimePoint, StopSignal* stop) override {
    while (stop == nullptr || !stop->Stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return false;
  }
  std::atomic<int64_t> ticks{0};
};

std::string user(int64_t i) {
  return fmt::format("user{:07}", i);
}
std::string ip(int64_t i) {
  return fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
}

struct Store {
  zlk::testing::TempDir dir;
  BenchClock clock;
  std::unique_ptr<Database> db;
  int64_t subjects = 0;
};

// Writes the records straight into LevelDB (with the store's filter policy, so every table
// carries its Bloom filter), compacts, then opens the store over them.
std::unique_ptr<Store> makeStore(int64_t records) {
  auto s = std::make_unique<Store>();
  s->subjects = records / 3;
  auto cfg = std::make_shared<config::Config>();
  cfg->Database = s->dir.Path();
  cfg->UserLock = {.Timeout = 600, .Attempts = 5, .Period = 5, .WhitelistFileName = ""};
  cfg->IPLock = cfg->UserLock;
  cfg->UserIPLock.LockConfig = cfg->UserLock;
  cfg->UserIPLock.AutowhitelistTimeout = 600;
  {
    std::unique_ptr<const leveldb::FilterPolicy> filter(leveldb::NewBloomFilterPolicy(10));
    leveldb::Options o;
    o.create_if_missing = true;
    o.filter_policy = filter.get();
    leveldb::DB* raw = nullptr;
    if (!leveldb::DB::Open(o, DatabasePath(*cfg), &raw).ok()) return nullptr;
    std::unique_ptr<leveldb::DB> db(raw);
    const std::string value = Record{0, {{"p", kT0 + 1'000'000'000}}}.Marshal();
    leveldb::WriteBatch batch;
    for (int64_t i = 0; i < s->subjects; ++i) {
      batch.Put(user(i), value);
      batch.Put(ip(i), value);
      batch.Put(ip(i) + "/" + user(i), value);
      if (i % 1000 == 999) {
        if (!db->Write(leveldb::WriteOptions(), &batch).ok()) return nullptr;
        batch.Clear();
      }
    }
    if (!db->Write(leveldb::WriteOptions(), &batch).ok()) return nullptr;
    db->CompactRange(nullptr, nullptr);
  }
  auto db = DatabaseOpen(cfg, DatabaseOptions{.clock = &s->clock});
  if (!db) return nullptr;
  s->db = std::move(*db);
  return s;
}

Store* store(int64_t records) {
  static std::map<int64_t, std::unique_ptr<Store>> stores;
  auto& s = stores[records];
  if (!s) s = makeStore(records);
  return s.get();
}

uint64_t next(uint64_t& x) {  // xorshift64
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

void BM_CheckLockHit(benchmark::State& state) {
  Store* s = store(state.range(0));
  if (s == nullptr) return state.SkipWithError("store set-up failed");
  uint64_t x = 88172645463325252ULL;
  for (auto _ : state) {
    const int64_t i = static_cast<int64_t>(next(x) % static_cast<uint64_t>(s->subjects));
    auto r = s->db->CheckLock(ip(i), user(i));  // four reads, three of them found
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CheckLockHit)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void BM_CheckLockMiss(benchmark::State& state) {
  Store* s = store(state.range(0));
  if (s == nullptr) return state.SkipWithError("store set-up failed");
  uint64_t x = 88172645463325252ULL;
  for (auto _ : state) {
    const int64_t i = static_cast<int64_t>(next(x) % 1'000'000'000) + 10'000'000;
    auto r = s->db->CheckLock(ip(i), user(i));  // four reads, none found
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CheckLockMiss)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void BM_WriteAttempts(benchmark::State& state) {
  Store* s = store(state.range(0));
  if (s == nullptr) return state.SkipWithError("store set-up failed");
  uint64_t x = 88172645463325252ULL;
  int64_t n = 0;
  for (auto _ : state) {
    const int64_t i = static_cast<int64_t>(next(x) % static_cast<uint64_t>(s->subjects));
    // One second per attempt with a 5-second period: records stay small (the earlier
    // attempt of a subject has expired when it comes round again), every call writes.
    s->clock.ticks.store(++n, std::memory_order_relaxed);
    auto r = s->db->WriteAttempts(ip(i), user(i), std::to_string(n));
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
}
BENCHMARK(BM_WriteAttempts)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zlk::store
