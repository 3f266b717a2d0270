// The fleet's cost on the login path and its speed across hosts:
// - CheckLock with the fleet off, and on with 100,000 shared locks in the table (a miss,
//   the common case, and a hit);
// - publish-to-visible: a lock started on one fleet until another's table holds it, through
//   a real redis-server on a unix socket;
// - the table's memory per entry as malloc counts it, next to what the table charges, for
//   IPv4 locks from a short host name and for the largest entries a message may carry;
// - the spray check's cost with the fleet sharing spray counts: no mark held (the common
//   case), a mark held and one identifier asked again and again (its fleet name cached),
//   a mark held and a new identifier each time (a keyed hash each time).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <thread>

#include "fleet/fleet.hpp"
#include "store/database.hpp"
#include "testing/redis_server.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::fleet {
namespace {

std::string ip(int64_t i) {
  return fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
}

void BM_CheckLock(benchmark::State& state) {
  const bool fleetOn = state.range(0) != 0;
  const bool hit = state.range(1) != 0;
  zlk::testing::TempDir dir;
  auto cfg = std::make_shared<config::Config>();
  cfg->Database = dir.Path();
  cfg->UserLock = {.Timeout = 600, .Attempts = 5, .Period = 300, .WhitelistFileName = ""};
  cfg->IPLock = cfg->UserLock;
  cfg->UserIPLock.LockConfig = cfg->UserLock;
  auto db = store::DatabaseOpen(cfg);
  if (!db) {
    state.SkipWithError("open");
    return;
  }
  LockTable table;
  const int64_t now = UnixSeconds(SystemClock().Now());
  if (fleetOn) {
    for (int64_t i = 0; i < 100000; ++i) {
      table.Put(LockMessage{store::LockKind::kIP, ip(i), now + 3600, "web7", "i", "IP_LOCK"}, now);
    }
    (*db)->WithSharedLocks(&table);
  }
  const std::string probe = hit ? ip(4242) : "192.0.2.77";
  for (auto _ : state) benchmark::DoNotOptimize((*db)->CheckLock(probe, "alice"));
  (void)(*db)->Close();
}
BENCHMARK(BM_CheckLock)->ArgNames({"fleet", "hit"})->Args({0, 0})->Args({1, 0})->Args({1, 1});

void BM_PublishToVisible(benchmark::State& state) {
  zlk::testing::RedisServer redis;
  if (!redis.Start()) {
    state.SkipWithError("redis-server did not start");
    return;
  }
  config::FleetConfig cfg;
  cfg.Redis = redis.Socket();
  cfg.RedisIsUnix = true;
  cfg.Name = "bench";
  cfg.Key = "bench-fleet-key-0123456789abcdef";
  Fleet a(cfg, LocalRules{3600, 3600}, FleetOptions{.hostName = "a"});
  Fleet b(cfg, LocalRules{3600, 3600}, FleetOptions{.hostName = "b"});
  (void)a.Start();
  (void)b.Start();
  while (!a.Counters().connected || !b.Counters().connected) std::this_thread::yield();
  int64_t i = 0;
  for (auto _ : state) {
    const std::string subject = ip(i++);
    const int64_t now = UnixSeconds(SystemClock().Now());
    const auto start = std::chrono::steady_clock::now();
    a.LockStarted(store::LockKind::kIP, subject, now + 600);
    while (!b.Table().Locked(store::LockKind::kIP, subject, now)) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  a.Stop();
  b.Stop();
  // Redis memory per lock, as Redis itself counts it.
  if (auto bytes = redis.Command({"MEMORY", "USAGE", LockKey("bench", store::LockKind::kIP, ip(0))})) {
    state.counters["redis_bytes_per_lock"] = std::stod(*bytes);
  }
}
size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void BM_TableMemory(benchmark::State& state) {
  const bool largest = state.range(0) != 0;
  constexpr int64_t kEntries = 100000;
  for (auto _ : state) {
    const size_t before = heapInUse();
    auto table = std::make_unique<LockTable>(size_t{1} << 40);
    for (int64_t i = 0; i < kEntries; ++i) {
      LockMessage m{store::LockKind::kIP, ip(i), 1700000000 + i, "web7", "5f0c2a9e71b4d803", "IP_LOCK", 1};
      if (largest) {
        m.kind = store::LockKind::kAccount;
        m.subject = std::to_string(i);
        m.subject.resize(kMaxSubject, 'x');
        m.origin.assign(255, 'o');
        m.reason.assign(64, 'r');
      }
      table->Put(m, 1);
    }
    state.counters["real_bytes_per_entry"] = static_cast<double>(heapInUse() - before) / kEntries;
    state.counters["charged_bytes_per_entry"] = static_cast<double>(table->Bytes()) / kEntries;
  }
}
BENCHMARK(BM_TableMemory)
    ->ArgNames({"largest"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_PublishToVisible)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SprayMarkedUntil(benchmark::State& state) {
  const bool marked = state.range(0) != 0;
  const bool distinct = state.range(1) != 0;
  zlk::testing::RedisServer redis;
  if (!redis.Start()) {
    state.SkipWithError("redis-server did not start");
    return;
  }
  config::FleetConfig cfg;
  cfg.Redis = redis.Socket();
  cfg.RedisIsUnix = true;
  cfg.Name = "bench";
  cfg.Key = "bench-fleet-key-0123456789abcdef";
  cfg.SprayKey = "bench-spray-key-0123456789abcdef";
  Fleet f(cfg, LocalRules{3600, 3600, 0, 20, 3600, 86400}, FleetOptions{.hostName = "a"});
  (void)f.Start();
  while (!f.Counters().connected) std::this_thread::yield();
  const int64_t now = UnixSeconds(SystemClock().Now());
  if (marked) {
    const LockMessage m{store::LockKind::kIP,
                        SprayNames(cfg.SprayKey, cfg.Name).Password(1),
                        now + 3600,
                        "b",
                        "other",
                        "SPRAY",
                        now,
                        false,
                        true,
                        20};
    redis.Command({"PUBLISH", Channel(cfg.Name), Seal(m, cfg.Key, cfg.Name)});
    while (f.SprayMarks() == 0) std::this_thread::yield();
  }
  uint64_t pwid = 0x1000;
  for (auto _ : state) benchmark::DoNotOptimize(f.SprayMarkedUntil(distinct ? ++pwid : 0x1000, now));
  f.Stop();
}
BENCHMARK(BM_SprayMarkedUntil)->ArgNames({"marked", "distinct"})->Args({0, 0})->Args({1, 0})->Args({1, 1});

}  // namespace
}  // namespace zlk::fleet

BENCHMARK_MAIN();
