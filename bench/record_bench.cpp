// Encoding and decoding one lockout record of typical size.
#include <benchmark/benchmark.h>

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

}  // namespace
}  // namespace zlk::store
