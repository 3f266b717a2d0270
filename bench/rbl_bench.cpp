// Blocklist checker benchmarks: a cache hit, a cache miss answered by a real DNS server
// (nsd on loopback), and the ARC cache under churn at its default capacity.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "rbl/arc_cache.hpp"
#include "rbl/checker.hpp"
#include "rbl/test_dns_peer.hpp"

namespace zlk::rbl {
namespace {

using namespace std::chrono_literals;

constexpr size_t kCapacity = 65535;

std::string ipText(uint32_t n) {
  return "10." + std::to_string((n >> 16) & 0xff) + "." + std::to_string((n >> 8) & 0xff) + "." +
         std::to_string(n & 0xff);
}

testing::NsdServer& nsd() {
  static testing::NsdServer server("bl.test",
                                   "$ORIGIN bl.test.\n$TTL 3600\n"
                                   "@ IN SOA ns.bl.test. hostmaster.bl.test. 1 3600 600 86400 900\n"
                                   "@ IN NS ns.bl.test.\nns IN A 127.0.0.1\n"
                                   "1.0.0.10 300 IN A 127.0.0.2\n");
  return server;
}

RBLConfig agentConfig(const std::string& server) {
  RBLConfig c;
  c.ResolverAddr = server;
  c.RBLServers = {"bl.test"};
  c.RequestTimeout = 1s;
  c.CacheSize = kCapacity;
  c.CacheInRBLTimeout = 600s;
  c.CacheStaleTimeout = 3600s;
  return c;
}

void BM_CheckCacheHit(benchmark::State& state) {
  static std::unique_ptr<Checker> rbl;
  if (state.thread_index() == 0) {
    if (!nsd().Ready()) state.SkipWithError("nsd did not start");
    rbl = NewRBL(agentConfig(nsd().Addr()));
    rbl->Check("10.0.0.1");  // loads the entry
  }
  for (auto _ : state) benchmark::DoNotOptimize(rbl->Check("10.0.0.1"));
  if (state.thread_index() == 0) rbl.reset();
}
BENCHMARK(BM_CheckCacheHit)->Threads(1)->Threads(2)->UseRealTime();

void BM_CheckCacheMissRealDNS(benchmark::State& state) {
  if (!nsd().Ready()) state.SkipWithError("nsd did not start");
  auto rbl = NewRBL(agentConfig(nsd().Addr()));
  uint32_t n = 0;
  for (auto _ : state) {
    auto r = rbl->Check(ipText(++n));  // a new address each time: A and AAAA to nsd
    if (r.err && !r.err->Message().ends_with("no such host")) state.SkipWithError(r.err->Message().c_str());
  }
}
BENCHMARK(BM_CheckCacheMissRealDNS)->UseRealTime();

// Gets with a load on each miss, over a key space twice the capacity where a third of the
// traffic goes to a small hot set, with the cache full from the start.
void BM_ArcChurnFullCapacity(benchmark::State& state) {
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < 2 * kCapacity; ++i) keys.push_back(ipText(i));
  size_t before = mallinfo2().uordblks;
  auto cache = std::make_unique<ArcCache<int>>(kCapacity, SystemClock());
  const TimePoint expire = SystemClock().Now() + 24h;
  for (size_t i = 0; i < kCapacity; ++i) cache->Set(keys[i], 1, expire);
  size_t filled = mallinfo2().uordblks - before;
  std::mt19937 rng(1);
  std::uniform_int_distribution<size_t> any(0, keys.size() - 1), hot(0, 1023);
  int64_t misses = 0;
  for (auto _ : state) {
    const std::string& k = keys[rng() % 3 == 0 ? hot(rng) : any(rng)];
    if (!cache->Get(k)) {
      ++misses;
      cache->Set(k, 1, expire);
    }
  }
  state.counters["miss_ratio"] = static_cast<double>(misses) / static_cast<double>(state.iterations());
  state.counters["bytes_per_entry"] = static_cast<double>(filled) / kCapacity;
  state.counters["entries"] = static_cast<double>(cache->Len());
}
BENCHMARK(BM_ArcChurnFullCapacity);

}  // namespace
}  // namespace zlk::rbl

BENCHMARK_MAIN();
