// The authentication decision in process (no module socket): one "check" and one
// "failed" through ProcessModuleRequest over a warm LevelDB store on the file system.
// The IP-list service is either a stub that answers at once (the agent's own cost) or the
// test peer over its unix socket (one real exchange per check).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/parts.hpp"
#include "module/decision.hpp"
#include "module/response.hpp"
#include "module/test_peers.hpp"
#include "store/database.hpp"
#include "testing/iplist_peer.hpp"
#include "testing/temp_dir.hpp"
#include "whitelist/to_ip.hpp"

namespace zlk::module {
namespace {

class NotWhite final : public IPList {
 public:
  Result<bool> Query(std::string_view) override { return false; }
};

class NoStats final : public StatSink {
 public:
  void WriteStat(bool, std::string_view, std::string_view, std::string_view, std::string_view) override {}
};

struct Agent {
  Agent() {
    InitResponses();
    auto c = std::make_shared<config::Config>();
    c->Database = dir.File("db");
    c->RBLTimeout = 0;
    cfg = c;
    db = std::move(*store::DatabaseOpen(cfg));
    lockStore = std::make_unique<agent::DatabaseLockStore>(*db);
    // Warm: some accounts and addresses with attempts on record, and the store's blocks cached.
    for (int i = 0; i < 1000; ++i) {
      (void)db->WriteAttempts("198.51.100." + std::to_string(i % 250), "user" + std::to_string(i), "h");
    }
    ctx.cfg = cfg.get();
    ctx.db = lockStore.get();
    ctx.iplist = &stub;
    ctx.stats = &stats;
    ctx.toIP = whitelist::ToIP;
    ctx.nextRequestId = [] { return 1u; };
  }
  ~Agent() { (void)db->Close(); }

  testing::TempDir dir;
  std::shared_ptr<const config::Config> cfg;
  std::unique_ptr<store::Database> db;
  std::unique_ptr<agent::DatabaseLockStore> lockStore;
  NotWhite stub;
  NoStats stats;
  Context ctx;
};

Request request(std::string type) {
  Request r;
  r.Type = std::move(type);
  r.Service = "dovecot";
  r.User = "user17";
  r.Host = "198.51.100.17";
  return r;
}

void BM_Check(benchmark::State& state) {
  Agent a;
  Request r = request("check");
  (void)ProcessModuleRequest(a.ctx, r, "dovecot");
  for (auto _ : state) benchmark::DoNotOptimize(ProcessModuleRequest(a.ctx, r, "dovecot"));
}
BENCHMARK(BM_Check);

void BM_CheckWithIPListPeer(benchmark::State& state) {
  Agent a;
  testing::IPListPeer peer(a.dir.File("zido.sock"));
  agent::ZidoIPList zido(iplist::QueryOptions{.socketPath = a.dir.File("zido.sock")});
  a.ctx.iplist = &zido;
  Request r = request("check");
  (void)ProcessModuleRequest(a.ctx, r, "dovecot");
  for (auto _ : state) benchmark::DoNotOptimize(ProcessModuleRequest(a.ctx, r, "dovecot"));
}
BENCHMARK(BM_CheckWithIPListPeer);

void BM_Failed(benchmark::State& state) {
  Agent a;
  Request r = request("failed");
  std::vector<std::vector<std::string>> hashes;
  for (int i = 0; i < 64; ++i) hashes.push_back({"fingerprint-" + std::to_string(i)});
  size_t i = 0;
  for (auto _ : state) {
    r.Hash = hashes[i++ % hashes.size()];
    benchmark::DoNotOptimize(ProcessModuleRequest(a.ctx, r, "dovecot"));
  }
}
BENCHMARK(BM_Failed);

}  // namespace
}  // namespace zlk::module

BENCHMARK_MAIN();
