#include "platform/bounded_lookup.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "platform/resolver.hpp"
#include "testing/fake_clock.hpp"
#include "testing/silent_resolver.hpp"

namespace zlk::platform {
namespace {

using namespace std::chrono_literals;
using Lookup = Result<std::vector<std::string>>;

class TableResolver : public Resolver {
 public:
  Lookup LookupHost(const std::string& host) override {
    if (host == "mail.example") return std::vector<std::string>{"192.0.2.5"};
    return Fail(Error("lookup " + host + ": no such host"));
  }
};

// Every test leaves the pool idle, so the next one starts with free workers.
class BoundedLookupTest : public ::testing::Test {
 protected:
  void TearDown() override {
    silent.Release();
    WaitLookupsIdleForTest();
  }
  FakeClock clock;
  ScopedClock scopedClock{clock};
  testing::SilentResolver silent;
};

TEST_F(BoundedLookupTest, AnswersAndErrorsPassThrough) {
  TableResolver table;
  ScopedResolver scoped(table);
  auto ok = LookupHostBy("mail.example", clock.Now() + 5s);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, std::vector<std::string>{"192.0.2.5"});
  auto missing = LookupHostBy("other.example", clock.Now() + 5s);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().IsTimeout());
  EXPECT_EQ(missing.error().Message(), "lookup other.example: no such host");
}

TEST_F(BoundedLookupTest, SilentResolverEndsAtTheDeadline) {
  ScopedResolver scoped(silent);
  auto pending =
      std::async(std::launch::async, [&] { return LookupHostBy("silent.example", clock.Now() + 3s); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(2s);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);  // not before the deadline
  clock.Advance(1s);
  Lookup got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().IsTimeout());
  EXPECT_EQ(got.error().Message(), "lookup silent.example: i/o timeout");
}

TEST_F(BoundedLookupTest, PassedDeadlineAsksNobody) {
  ScopedResolver scoped(silent);
  Lookup got = LookupHostBy("silent.example", clock.Now());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().IsTimeout());
  EXPECT_EQ(silent.Calls(), 0);
}

TEST_F(BoundedLookupTest, HeldWorkersAndFullQueueRefuseAtOnce) {
  ScopedResolver scoped(silent);
  // Each waiting caller parks on the fake clock once its lookup is queued or running.
  constexpr size_t held = kLookupWorkers + kLookupQueue;
  std::vector<std::future<Lookup>> waiting;
  // On a failed assertion the waiting callers are let go before their futures are joined.
  struct LetGo {
    testing::SilentResolver& silent;
    FakeClock& clock;
    ~LetGo() {
      silent.Release();
      clock.Advance(std::chrono::hours(1));
    }
  } letGo{silent, clock};
  auto ask = [&] {
    waiting.push_back(
        std::async(std::launch::async, [&] { return LookupHostBy("silent.example", clock.Now() + 60s); }));
  };
  // First every worker is held, then the queue fills: a lookup queued before its worker
  // took it would count against the queue.
  for (size_t i = 0; i < kLookupWorkers; ++i) ask();
  ASSERT_TRUE(silent.WaitRunning(static_cast<int>(kLookupWorkers)));
  for (size_t i = 0; i < kLookupQueue; ++i) ask();
  ASSERT_TRUE(clock.WaitForSleepers(held));
  // One more lookup neither starts a thread nor waits: it is a time-out straight away.
  auto extra =
      std::async(std::launch::async, [&] { return LookupHostBy("silent.example", clock.Now() + 60s); });
  ASSERT_EQ(extra.wait_for(10s), std::future_status::ready);
  Lookup refused = extra.get();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().IsTimeout());

  // The callers give up at their deadline; the workers end when the resolver answers.
  clock.Advance(60s);
  for (auto& w : waiting) {
    Lookup got = w.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().IsTimeout());
  }

  // The places of the lookups given up on are free again: a new one is queued, not
  // refused, and runs once the resolver lets the workers go.
  auto late = std::async(std::launch::async, [&] { return LookupHostBy("late.example", clock.Now() + 60s); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  silent.Release();
  Lookup answered = late.get();
  ASSERT_FALSE(answered);
  EXPECT_FALSE(answered.error().IsTimeout());
  EXPECT_EQ(answered.error().Message(), "lookup late.example: no such host");
  WaitLookupsIdleForTest();
  EXPECT_EQ(silent.MaxRunning(), static_cast<int>(kLookupWorkers));
  // Lookups whose callers had gone are dropped, not run once a worker is free.
  EXPECT_EQ(silent.Calls(), static_cast<int>(kLookupWorkers) + 1);
}

}  // namespace
}  // namespace zlk::platform
