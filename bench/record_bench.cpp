// Encoding and decoding one lockout record of typical size.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/config.hpp"
#include "store/attempts.hpp"
#include "store/record.hpp"

namespace zlk::store {
namespace {

Record typical() {
  Record r;
  r.LockExpireAt = 1700000600;
  for (int i = 0; i < 5; ++i) r.Attempts["3f1c2a9be0d44c7" + std::to_string(i)] = 1700000300 + i;
  return r;
}

void BM_RecordMarshal(benchmark::State& state) {
  const Record r = typical();
  for (auto _ : state) {
    std::string b = r.MarshalMsg(std::string());
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_RecordMarshal);

void BM_RecordUnmarshal(benchmark::State& state) {
  const std::string b = typical().Marshal();
  for (auto _ : state) {
    Record r;
    auto s = r.Unmarshal(b);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_RecordUnmarshal);

// What a failed attempt does to each record it counts in: decode the stored value, count
// the attempt, encode it again; here for a record at the cap, as every record an attack
// reaches soon is (a new 40-character identifier each time, as password hashes give).
void BM_RecordAttemptAtCap(benchmark::State& state) {
  config::LockConfig cfg;
  cfg.Period = 1'000'000;
  Record full;
  int64_t now = 1'700'000'000;
  for (size_t i = 0; i < AttemptCap(cfg); ++i) AddAttempt(full, fmt::format("{:040}", i), ++now, cfg);
  std::string stored = full.Marshal();
  int64_t n = 1'000'000;
  for (auto _ : state) {
    Record r;
    if (!r.Unmarshal(stored)) return state.SkipWithError("decode failed");
    AddAttempt(r, fmt::format("{:040}", ++n), ++now, cfg);
    stored = r.MarshalMsg(std::string());
  }
}
BENCHMARK(BM_RecordAttemptAtCap);

}  // namespace
}  // namespace zlk::store
