// Reading a module request and checking its signature: the work done for every request
// before any store or network access.
#include <benchmark/benchmark.h>

#include "base/strings.hpp"
#include "module/request.hpp"
#include "module/response.hpp"

namespace zlk::module {
namespace {

// signedRequest signs with this salt and key and the benchmarks check with the same pair, so
// change them together.
constexpr std::string_view kSalt = "0123456789abcdef";
constexpr std::string_view kKey = "bench-shared-key";

std::string signedRequest() {
  Request r;
  r.Type = "failed";
  r.Service = "dovecot";
  r.User = "someone@example.com";
  r.Host = "203.0.113.77";
  r.Hash = std::vector<std::string>{"3f1c2a9be0d44c7f", "a8b9c0d1e2f30415"};
  r.Timestamp = TimestampMS{1700000000123};
  r.Timeout = TimeoutMS{5000};
  // Signed once the other fields are filled, as calcSign works from the request itself; the result
  // is stored as hex text.
  r.Sign = HexEncode(r.calcSign(kSalt, kKey));
  return r.MarshalJSON();
}

void BM_RequestParse(benchmark::State& state) {
  const std::string doc = signedRequest();
  for (auto _ : state) {
    // A new Request each round keeps fields of the previous parse out; its construction and
    // destruction are timed too.
    Request r;
    auto s = r.UnmarshalJSON(doc);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_RequestParse);

void BM_RequestCheckSign(benchmark::State& state) {
  // Parsed once, before the loop, so the timing covers CheckSign alone.
  Request r;
  (void)r.UnmarshalJSON(signedRequest());
  for (auto _ : state) {
    bool ok = r.CheckSign(kSalt, kKey);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_RequestCheckSign);

void BM_RequestParseAndCheckSign(benchmark::State& state) {
  const std::string doc = signedRequest();
  for (auto _ : state) {
    Request r;
    // A failed parse short-circuits the signature check, and the error below keeps that cheaper
    // path from passing as a valid timing.
    bool ok = r.UnmarshalJSON(doc).has_value() && r.CheckSign(kSalt, kKey);
    if (!ok) state.SkipWithError("request did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_RequestParseAndCheckSign);

void BM_BlockedReply(benchmark::State& state) {
  for (auto _ : state) {
    // The Response is built inside the loop, so the time covers construction as well as encoding.
    std::string reply = Response{"ZLK_BLOCKED", "[ZLK_UL] user someone@example.com is locked"}.MarshalJSON();
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_BlockedReply);

}  // namespace
}  // namespace zlk::module
