#include "sentry/sender.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "metrics/metrics.hpp"
#include "sentry/hook.hpp"
#include "sentry/rate_limits.hpp"
#include "sentry/receiver_test_support.hpp"
#include "testing/fake_clock.hpp"
#include "testing/log_capture.hpp"

namespace sentry_test {
namespace {

using namespace zlk::sentry;
using namespace std::chrono_literals;
using zlk::Error;
using zlk::FakeClock;
using zlk::ScopedClock;
namespace log = zlk::log;

Event messageEvent(std::string message) {
  Event e;
  e.level = "error";
  e.message = std::move(message);
  return e;
}

// The process's transport over a given service. The upload limit is far beyond any test,
// so a test that waited for it would stand out as hung rather than pass slowly.
std::shared_ptr<QueuedTransport> queued(const std::string& dsn, size_t capacity) {
  return std::make_shared<QueuedTransport>(std::make_shared<HttpSyncTransport>(*ParseDsn(dsn), 10min, "1.0"),
                                           capacity);
}

std::shared_ptr<Client> clientOver(std::shared_ptr<Transport> transport) {
  ClientOptions o;
  o.transport = std::move(transport);
  o.serverName = "web01";
  return *Client::New(std::move(o));
}

std::shared_ptr<SentryHook> processHook(std::shared_ptr<Client> client) {
  SentryHookConfiguration c;
  c.IncludeErrorBreadcrumb = true;
  c.StacktraceEnable = true;
  return *NewSentryHook(std::move(client), std::make_shared<Scope>(), c);
}

// Flush on another task; once it waits on the clock, the clock moves past the limit.
bool flushPastTheLimit(const std::function<bool()>& flush, FakeClock& clock, zlk::Duration limit) {
  bool result = true;
  std::thread t([&] { result = flush(); });
  bool parked = clock.WaitForSleepers(1);
  clock.Advance(limit);
  t.join();
  EXPECT_TRUE(parked) << "Flush did not wait for the sender";
  return result;
}

size_t linesWith(const zlk::testing::LogCapture& logs, std::string_view needle) {
  size_t n = 0;
  for (const auto& l : logs.Lines()) n += l.find(needle) != std::string::npos;
  return n;
}

// A black-holed service: every error line returns at once, the stop waits only the drain
// limit, and the queued events and the hung upload are dropped and counted.
TEST(SenderTest, LoggingReturnsWhileTheUploadHangsAndStopDropsTheRest) {
  BlackHole hole;
  FakeClock clock;
  ScopedClock scoped(clock);
  zlk::testing::LogCapture logs(log::Level::Info);
  auto transport = queued(hole.Dsn(), 8);
  auto hook = processHook(clientOver(transport));
  log::AddHook(hook);
  for (int i = 0; i < 10; ++i) log::WithError(Error("disk")).Error("write failed: {}", i);
  log::ClearHooksForTest();
  // Eight fit; the two beyond are counted without being built.
  EXPECT_EQ(transport->Pending(), 8u);
  EXPECT_EQ(transport->Dropped(), 2u);
  EXPECT_EQ(linesWith(logs, "msg=\"1 error reports dropped: the sending queue is full\""), 1u) << logs.Text();

  EXPECT_FALSE(flushPastTheLimit([&] { return transport->Flush(SentryHook::kDrainLimit); }, clock,
                                 SentryHook::kDrainLimit));
  EXPECT_EQ(transport->Pending(), 0u);
  EXPECT_EQ(transport->Dropped(), 10u);
  EXPECT_EQ(
      linesWith(logs, "level=warning msg=\"8 error reports dropped: not sent before the stop\" dropped=8"),
      1u)
      << logs.Text();
}

// Within the drain limit the sender goes on delivering; after the stop the next event
// starts a new sender.
TEST(SenderTest, StopDeliversWhatArrivesWithinTheLimitAndSendingResumesAfter) {
  Receiver receiver;
  FakeClock clock;
  ScopedClock scoped(clock);
  auto transport = queued(receiver.Dsn(), 8);
  auto client = clientOver(transport);
  receiver.Hold();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->CaptureEvent(messageEvent("e" + std::to_string(i)), {}));
  ASSERT_TRUE(receiver.WaitForRequests(1));
  bool delivered = false;
  std::thread stop([&] { delivered = transport->Flush(SentryHook::kDrainLimit); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  receiver.Release();  // the clock stands still: only the emptied queue ends the wait
  stop.join();
  EXPECT_TRUE(delivered);
  EXPECT_EQ(transport->Dropped(), 0u);
  ASSERT_EQ(receiver.Count(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(receiver.Requests()[i].Event()["message"], "e" + std::to_string(i));

  ASSERT_TRUE(client->CaptureEvent(messageEvent("after"), {}));
  EXPECT_TRUE(transport->Flush(SentryHook::kDrainLimit));
  ASSERT_EQ(receiver.Count(), 4u);
  EXPECT_EQ(receiver.Requests()[3].Event()["message"], "after");
}

TEST(SenderTest, FullQueueDropsAndCountsWithOneWarningAMinute) {
  BlackHole hole;
  FakeClock clock;
  ScopedClock scoped(clock);
  zlk::testing::LogCapture logs(log::Level::Info);
  auto transport = queued(hole.Dsn(), 2);
  constexpr std::string_view kFull = "error reports dropped: the sending queue is full";
  // The bound counts the event being uploaded, so exactly two fit whatever the sender does.
  EXPECT_TRUE(transport->Send(messageEvent("a")));
  EXPECT_TRUE(transport->Send(messageEvent("b")));
  EXPECT_FALSE(transport->Send(messageEvent("c")));  // the first drop is named at once
  EXPECT_EQ(
      linesWith(logs, "level=warning msg=\"1 error reports dropped: the sending queue is full\" dropped=1"),
      1u)
      << logs.Text();
  EXPECT_FALSE(transport->Send(messageEvent("d")));
  clock.Advance(59s);
  EXPECT_FALSE(transport->Send(messageEvent("e")));
  EXPECT_EQ(linesWith(logs, kFull), 1u) << logs.Text();  // counted, not yet named
  clock.Advance(1s);
  EXPECT_FALSE(transport->Send(messageEvent("f")));
  EXPECT_EQ(linesWith(logs, "msg=\"3 error reports dropped: the sending queue is full\" dropped=3"), 1u)
      << logs.Text();
  clock.Advance(30s);
  EXPECT_FALSE(transport->Send(messageEvent("g")));
  EXPECT_EQ(linesWith(logs, kFull), 2u) << logs.Text();
  EXPECT_EQ(transport->Dropped(), 5u);
  EXPECT_EQ(transport->Pending(), 2u);

  EXPECT_FALSE(flushPastTheLimit([&] { return transport->Flush(2s); }, clock, 2s));
  EXPECT_EQ(transport->Dropped(), 7u);
}

// Reports are counted as sent, failed (the service said no) or dropped unsent, and the
// queue length is shown while they wait; the last failure is kept for the status.
TEST(SenderTest, ReportsAreCountedByFate) {
  Receiver receiver;
  FakeClock clock;
  ScopedClock scoped(clock);
  zlk::metrics::AgentMetrics& m = zlk::metrics::Agent();
  const uint64_t sent = m.reportsSent.Value(), failed = m.reportsFailed.Value(),
                 dropped = m.reportsDropped.Value();
  const int64_t queued0 = m.reportsQueued.Value();
  auto transport = queued(receiver.Dsn(), 2);
  receiver.Hold();
  ASSERT_TRUE(transport->Send(messageEvent("a")));
  ASSERT_TRUE(transport->Send(messageEvent("b")));
  EXPECT_EQ(m.reportsQueued.Value(), queued0 + 2);
  EXPECT_FALSE(transport->Send(messageEvent("c")));  // the queue is full
  ASSERT_TRUE(receiver.WaitForRequests(1));
  receiver.Release();
  EXPECT_TRUE(transport->Flush(SentryHook::kDrainLimit));
  receiver.SetStatus(500);
  ASSERT_TRUE(transport->Send(messageEvent("d")));
  EXPECT_TRUE(transport->Flush(SentryHook::kDrainLimit));
  EXPECT_EQ(m.reportsSent.Value(), sent + 2);
  EXPECT_EQ(m.reportsFailed.Value(), failed + 1);
  EXPECT_EQ(m.reportsDropped.Value(), dropped + 1);
  EXPECT_EQ(m.reportsQueued.Value(), queued0);
  zlk::metrics::PeerHealth::Last last = m.reportsHealth.Read();
  EXPECT_NE(last.error.find("500"), std::string::npos) << last.error;
  EXPECT_EQ(last.at, zlk::UnixSeconds(clock.Now()));
}

// Each answer sets a pause; events inside it are dropped without a request, and the first
// one at its end goes out again.
TEST(SenderTest, RateLimitAnswersPauseSendingUntilTheirTime) {
  struct Case {
    const char* name;
    int status;
    httplib::Headers headers;
    int pause;  // seconds; 0: no pause
  };
  const Case cases[] = {
      {"429 with Retry-After", 429, {{"Retry-After", "30"}}, 30},
      {"429 alone means a minute", 429, {}, 60},
      {"limits on an accepted event", 200, {{"X-Sentry-Rate-Limits", "120:error;default:organization"}}, 120},
      {"limits win over Retry-After", 429, {{"X-Sentry-Rate-Limits", "10::key"}, {"Retry-After", "100"}}, 10},
      {"the latest of several limits",
       200,
       {{"X-Sentry-Rate-Limits", "5:error:org,  40:default:key, 20::key"}},
       40},
      {"only categories we never send", 200, {{"X-Sentry-Rate-Limits", "300:transaction;session:key"}}, 0},
      {"Retry-After without 429", 503, {{"Retry-After", "300"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver receiver;
    FakeClock clock;
    ScopedClock scoped(clock);
    auto transport = queued(receiver.Dsn(), 8);
    auto client = clientOver(transport);
    receiver.SetStatus(c.status);
    receiver.SetHeaders(c.headers);
    ASSERT_TRUE(client->CaptureEvent(messageEvent("first"), {}));
    ASSERT_TRUE(transport->Flush(2s));
    ASSERT_EQ(receiver.Count(), 1u);
    receiver.SetStatus(200);
    receiver.SetHeaders({});
    if (c.pause > 0) {
      EXPECT_FALSE(client->CaptureEvent(messageEvent("paused"), {}));
      clock.Advance(std::chrono::seconds(c.pause - 1));
      EXPECT_FALSE(client->CaptureEvent(messageEvent("still paused"), {}));
      EXPECT_EQ(transport->Pending(), 0u);
      clock.Advance(1s);
    }
    ASSERT_TRUE(client->CaptureEvent(messageEvent("again"), {}));
    ASSERT_TRUE(transport->Flush(2s));
    ASSERT_EQ(receiver.Count(), 2u);
    EXPECT_EQ(receiver.Requests()[1].Event()["message"], "again");
  }
}

TEST(RateLimitsTest, ReadsPausesFromTheServiceAnswers) {
  struct Case {
    long status;
    std::string limits;
    std::string retryAfter;
    double pause;  // seconds from now; 0: none
  };
  const Case cases[] = {
      {200, "1.5:error", "", 1.5},
      {200, "soon:error, 7:default", "", 7},  // an unreadable limit is skipped
      {200, "7:error;profile", "", 7},        // known categories of a mixed list apply
      {200, "99999999:error", "", 86400},     // capped at a day
      {200, "-5:error", "", 0},
      {429, " ", "12", 12},              // a blank header counts as none
      {429, "", "soon", 60},             // an unreadable Retry-After means a minute
      {429, "30:transaction", "12", 0},  // limits given: Retry-After is not read
  };
  const zlk::TimePoint now = zlk::FromUnixSeconds(1700000000);
  for (const auto& c : cases) {
    zlk::http::Response resp;
    resp.status = c.status;
    if (!c.limits.empty()) resp.headers.emplace_back("x-sentry-rate-limits", c.limits);
    if (!c.retryAfter.empty()) resp.headers.emplace_back("Retry-After", c.retryAfter);
    RateLimits limits;
    limits.Update(resp, now);
    double got = c.pause == 0 && limits.Until() == zlk::TimePoint{}
                     ? 0
                     : std::chrono::duration<double>(limits.Until() - now).count();
    EXPECT_DOUBLE_EQ(got, c.pause) << c.status << " " << c.limits << " " << c.retryAfter;
    EXPECT_EQ(limits.Limited(now), c.pause > 0);
  }
}

// The logger ends the process right after a fatal line; its report leaves first.
TEST(SenderTest, FatalLineIsSentBeforeTheLoggerEndsTheProcess) {
  Receiver receiver;
  auto transport = queued(receiver.Dsn(), 8);
  auto hook = processHook(clientOver(transport));
  static std::atomic<int> exits{0};
  zlk::testing::LogCapture logs(log::Level::Info);
  log::SetExitForTest([](int) { ++exits; });
  log::AddHook(hook);
  log::Fatal("cannot go on");
  log::ClearHooksForTest();
  log::SetExitForTest(nullptr);
  EXPECT_EQ(exits.load(), 1);
  ASSERT_EQ(receiver.Count(), 1u);
  EXPECT_EQ(receiver.Requests()[0].Event()["level"], "fatal");
}

}  // namespace
}  // namespace sentry_test
