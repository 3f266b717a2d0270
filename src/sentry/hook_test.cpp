/*
 * Feeds log entries to the hook and checks what comes out at its two ends: the event JSON that a
 * local HTTP receiver gets, and the breadcrumb trail kept in the scope. The fixture wires a client
 * with a synchronous transport to that receiver, so a test can read the event right after Fire.
 * Client and scope go into the hook when newHook is called, so what a test wants to swap or
 * configure has to be ready before that. Within one test the trail and the received requests keep
 * growing, which is why expected counts include earlier entries. The last two tests add threads,
 * one of them through the real logger.
 */
#include "sentry/hook.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sentry/fields.hpp"
#include "sentry/receiver_test_support.hpp"
#include "testing/log_capture.hpp"

// Not in an anonymous namespace: stack frames of these tests must carry exported names.
namespace sentry_test {

using namespace zlk::sentry;
using zlk::Error;
using zlk::TimePoint;
namespace log = zlk::log;
using json = nlohmann::json;

// 2025-03-01T10:15:30 UTC. Fixed, so that a breadcrumb's timestamp can be compared as literal
// text.
const TimePoint kTime = TimePoint(std::chrono::seconds(1740824130));

// Builds an entry without going through the logger, so Fire sees exactly these fields and no level
// filter comes first.
log::Entry entry(log::Level level, std::string message, std::vector<log::Field> fields = {}) {
  return log::Entry{level, kTime, std::move(message), std::move(fields)};
}

// The argument's type picks the kind of the value: true makes a boolean, "true" makes text. The
// tests of wrongly typed fields depend on this difference.
template <class T>
log::Field field(std::string key, T&& v) {
  return log::Field{std::move(key), log::MakeValue(std::forward<T>(v))};
}

// The hook as the process installs it: error breadcrumbs and stack traces on.
SentryHookConfiguration processConfig() {
  // What is not set here keeps its default: reports and stack traces from Error, breadcrumbs from
  // Info.
  SentryHookConfiguration c;
  c.IncludeErrorBreadcrumb = true;
  c.StacktraceEnable = true;
  return c;
}

// GoogleTest builds a new fixture for each test, so the trail and the receiver start empty.
// receiver_ is declared first and so destroyed last, which keeps the server in place until the
// fixture has let go of its client.
class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientOptions o;
    // Has to be set before the transport is made, because the transport parses this same text.
    o.dsn = receiver_.Dsn();
    o.sdkVersion = "1.0";
    // Uploads inside Fire, so each test sees the request as soon as Fire returns.
    o.transport = std::make_shared<HttpSyncTransport>(*ParseDsn(o.dsn), std::chrono::seconds(5), "1.0");
    client_ = *Client::New(std::move(o));
  }
  // The hook gets client_ and scope_ as they are at this call. Assigning a new client_ later does
  // not reach a hook that already exists. Passing nullopt asks for the built-in defaults, while
  // leaving the argument out gives processConfig().
  std::shared_ptr<SentryHook> newHook(std::optional<SentryHookConfiguration> c = processConfig()) {
    auto h = NewSentryHook(client_, scope_, std::move(c));
    EXPECT_TRUE(h);
    return *h;
  }
  // Flattens the trail, oldest first, to "type/level/message", for example "default/info/agent
  // started", so that one comparison checks order, kind and text together. It reads a copy of the
  // scope.
  std::vector<std::string> crumbs() const {
    std::vector<std::string> out;
    for (const auto& b : scope_->Copy().breadcrumbs) out.push_back(b.type + "/" + b.level + "/" + b.message);
    return out;
  }
  // Counts from zero in order of arrival. An index past the last request throws, which fails the
  // test instead of reading garbage.
  json event(size_t i) const { return receiver_.Requests().at(i).Event(); }

  Receiver receiver_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Scope> scope_ = std::make_shared<Scope>();
};

TEST_F(HookTest, InfoBecomesABreadcrumbOnly) {
  auto hook = newHook();
  // Info reaches the breadcrumb level but not the report level; Debug on the next line reaches
  // neither.
  hook->Fire(entry(log::Level::Info, "agent started"));
  hook->Fire(entry(log::Level::Debug, "too chatty"));
  EXPECT_EQ(receiver_.Count(), 0u);
  EXPECT_EQ(crumbs(), std::vector<std::string>{"default/info/agent started"});
}

TEST_F(HookTest, ErrorLineIsReportedThenRecordedWithItsError) {
  auto hook = newHook();
  hook->Fire(entry(log::Level::Info, "agent started"));
  hook->Fire(entry(log::Level::Error, "plain failure"));
  ASSERT_EQ(receiver_.Count(), 1u);
  auto plain = event(0);
  EXPECT_EQ(plain["level"], "error");
  EXPECT_EQ(plain["message"], "plain failure");
  EXPECT_FALSE(plain.contains("exception"));
  // One crumb, the info line: the entry is reported first and recorded afterwards, so its own
  // message is not yet in the trail its event carries.
  EXPECT_EQ(plain["breadcrumbs"]["values"].size(), 1u);
  EXPECT_EQ(crumbs(),
            (std::vector<std::string>{"default/info/agent started", "default/error/plain failure"}));

  // An error made from errno brings its own type name and system text, and has no cause, so the
  // chain below has one link.
  Error err = Error::FromErrno(ENOENT);
  hook->Fire(entry(log::Level::Error, "open failed", {field("error", err)}));
  ASSERT_EQ(receiver_.Count(), 2u);
  auto withErr = event(1);
  // The event carries the earlier entries and its own error, but not its own message.
  auto values = withErr["breadcrumbs"]["values"];
  // Two earlier messages plus the crumb made from this entry's error. "open failed" itself is
  // missing, since it joins the trail after the event is built.
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[2], json({{"timestamp", "2025-03-01T10:15:30.000000Z"},
                             {"type", "error"},
                             {"level", "error"},
                             {"message", "no such file or directory"}}));
  EXPECT_EQ(withErr["exception"]["values"].size(), 1u);
  EXPECT_EQ(withErr["exception"]["values"][0]["type"], "syscall.Errno");
  // Shows the order inside one Fire call: the error's crumb, then the event, then the message's
  // crumb.
  EXPECT_EQ(crumbs(),
            (std::vector<std::string>{"default/info/agent started", "default/error/plain failure",
                                      "error/error/no such file or directory", "default/error/open failed"}));
}

TEST_F(HookTest, BooleanFieldsOverrideTheDecisions) {
  auto hook = newHook();
  // Warning lies below the report level, so without the field this entry would be a breadcrumb and
  // nothing more.
  hook->Fire(entry(log::Level::Warning, "asked for", {field("sentry", true)}));
  // The opposite case: the level would be reported, but the field holds it back. It does not touch
  // the breadcrumb, which is decided separately.
  hook->Fire(entry(log::Level::Error, "kept local", {field("sentry", false)}));
  hook->Fire(entry(log::Level::Info, "unrecorded", {field("breadcrumb", false)}));
  hook->Fire(entry(log::Level::Debug, "recorded", {field("breadcrumb", true)}));
  // Wrong kinds are ignored, and the names stay out of the extra data.
  hook->Fire(entry(log::Level::Warning, "not a bool", {field("sentry", "true"), field("stacktrace", 1)}));
  // Of five entries just "asked for" is sent. "not a bool" carries the text "true", which does not
  // count as a boolean, so its level decides and Warning is too low.
  ASSERT_EQ(receiver_.Count(), 1u);
  auto ev = event(0);
  EXPECT_EQ(ev["level"], "warning");
  EXPECT_FALSE(ev.contains("extra"));
  EXPECT_FALSE(ev.contains("threads"));  // a warning is below the stack trace level
  // "unrecorded" is absent although Info qualifies, and "recorded" is present although Debug does
  // not.
  EXPECT_EQ(crumbs(), (std::vector<std::string>{"default/warning/asked for", "default/error/kept local",
                                                "default/debug/recorded", "default/warning/not a bool"}));

  // Info is below both the report level and the stack trace level, so the event and its stack each
  // need their own field.
  hook->Fire(entry(log::Level::Info, "with stack", {field("sentry", true), field("stacktrace", true)}));
  hook->Fire(
      entry(log::Level::Error, "without stack", {field("stacktrace", false), field("error", Error("x"))}));
  // One event from the first half plus these two, so the new ones are at index 1 and 2.
  ASSERT_EQ(receiver_.Count(), 3u);
  EXPECT_EQ(event(1)["threads"]["values"].size(), 1u);
  EXPECT_FALSE(event(2).contains("threads"));
  // Switching the stack off has to clear both places that can hold it, the threads and the
  // outermost exception.
  EXPECT_FALSE(event(2)["exception"]["values"][0].contains("stacktrace"));
}

TEST_F(HookTest, TheThirtyFirstBreadcrumbPushesOutTheOldest) {
  auto hook = newHook();
  for (int i = 1; i <= 31; ++i) hook->Fire(entry(log::Level::Info, "line " + std::to_string(i)));
  auto c = crumbs();
  ASSERT_EQ(c.size(), 30u);
  EXPECT_EQ(c.front(), "default/info/line 2");
  EXPECT_EQ(c.back(), "default/info/line 31");
  hook->Fire(entry(log::Level::Error, "boom", {field("error", Error("e"))}));
  auto values = event(0)["breadcrumbs"]["values"];
  ASSERT_EQ(values.size(), 30u);  // own error breadcrumb in, oldest out
  EXPECT_EQ(values[0]["message"], "line 3");
  EXPECT_EQ(values[29]["message"], "e");
}

// Makes n linked errors: "level 0" is the root cause and "level n-1" the outermost. chainOf(3)
// wraps twice and yields levels 0, 1 and 2.
Error chainOf(int n) {
  Error e("level 0");
  for (int i = 1; i < n; ++i) e = Error::WithCause("level " + std::to_string(i), e);
  return e;
}

TEST_F(HookTest, ChainsOfErrorsGoInnermostFirstAndStopAtTen) {
  auto hook = newHook();
  hook->Fire(entry(log::Level::Error, "three", {field("error", chainOf(3))}));
  hook->Fire(entry(log::Level::Error, "twelve", {field("error", chainOf(12))}));
  ASSERT_EQ(receiver_.Count(), 2u);

  auto three = event(0)["exception"]["values"];
  ASSERT_EQ(three.size(), 3u);
  // Comparing the whole object also proves that no stack trace hangs on an inner error.
  EXPECT_EQ(three[0], json({{"type", "zlk::Error"}, {"value", "level 0"}}));
  EXPECT_EQ(three[1], json({{"type", "zlk::WrapError"}, {"value", "level 1"}}));
  // Just the text is compared, because the outermost error carries a stack trace that differs from
  // run to run.
  EXPECT_EQ(three[2]["value"], "level 2");

  auto twelve = event(1)["exception"]["values"];
  // Twelve errors run from level 0 to level 11. The walk starts at the outermost and stops after
  // ten, so the two root causes, levels 0 and 1, are the ones cut.
  ASSERT_EQ(twelve.size(), 10u);
  EXPECT_EQ(twelve[0]["value"], "level 2");
  EXPECT_EQ(twelve[9]["value"], "level 11");
  for (size_t i = 0; i < 9; ++i) EXPECT_FALSE(twelve[i].contains("stacktrace")) << i;

  // Only the outermost carries the stack: oldest call first, this test near the top, and
  // nothing of the logger or the reporting code above it.
  auto frames = twelve[9]["stacktrace"]["frames"];
  // Must stop the test here: calling back() on an empty array is undefined.
  ASSERT_FALSE(frames.empty());
  std::string innermost = frames.back().value("function", "");
  // Looks for a part of the name, since the frame's text may hold more than the bare test name.
  EXPECT_NE(innermost.find("ChainsOfErrorsGoInnermostFirstAndStopAtTen"), std::string::npos)
      << frames.dump(1);
  // One such frame is enough, as frames of system libraries may be on the stack too.
  bool inApp = false;
  for (const auto& f : frames) {
    EXPECT_TRUE(f["instruction_addr"].get<std::string>().starts_with("0x"));
    inApp = inApp || f["in_app"].get<bool>();
  }
  EXPECT_TRUE(inApp);
  // The thread entry repeats the stack of the outermost error, so both views of the event agree.
  EXPECT_EQ(event(1)["threads"]["values"][0]["stacktrace"], twelve[9]["stacktrace"]);
  EXPECT_EQ(event(1)["threads"]["values"][0]["current"], true);
  EXPECT_EQ(CheckWithPythonSdk(receiver_.Requests()[1].body), "");
}

TEST_F(HookTest, ErrorFieldHoldingTextGivesNoExceptionAndNoExtra) {
  auto hook = newHook();
  // Text is not an error value, so there is no chain to build. The name stays reserved all the
  // same, which keeps the text out of the extra data while "attempts" goes through.
  hook->Fire(entry(log::Level::Error, "odd", {field("error", "just text"), field("attempts", 5)}));
  ASSERT_EQ(receiver_.Count(), 1u);
  auto ev = event(0);
  EXPECT_FALSE(ev.contains("exception"));
  EXPECT_EQ(ev["extra"], json({{"attempts", 5}}));
  EXPECT_EQ(crumbs(), std::vector<std::string>{"default/error/odd"});  // no error breadcrumb either
}

TEST_F(HookTest, UrnEventIdBecomesTheEventId) {
  auto hook = newHook();
  hook->Fire(
      entry(log::Level::Error, "id", {field("event_id", "URN:UUID:3B1F0C2D-4E5A-4B6C-9D8E-7F6A5B4C3D2E")}));
  hook->Fire(entry(log::Level::Error, "bad id", {field("event_id", "not-a-uuid")}));
  ASSERT_EQ(receiver_.Count(), 2u);
  // The prefix is accepted in upper case, and the id is lowered and stripped of its dashes to 32
  // hex digits.
  EXPECT_EQ(event(0)["event_id"], "3b1f0c2d4e5a4b6c9d8e7f6a5b4c3d2e");
  EXPECT_FALSE(event(0).contains("extra"));
  // The envelope's header is the text up to the first newline. It repeats the event id, and both
  // must agree.
  auto header = json::parse(receiver_.Requests()[0].body.substr(0, receiver_.Requests()[0].body.find('\n')));
  EXPECT_EQ(header["event_id"], "3b1f0c2d4e5a4b6c9d8e7f6a5b4c3d2e");
  // An unusable id does not cost the report: the event goes out under another id of the right
  // length.
  EXPECT_NE(event(1)["event_id"], "3b1f0c2d4e5a4b6c9d8e7f6a5b4c3d2e");
  EXPECT_EQ(event(1)["event_id"].get<std::string>().size(), 32u);
}

TEST_F(HookTest, NothingIsRecordedWhileSwitchedOff) {
  auto hook = newHook();
  // Switching off stops both outputs, events and breadcrumbs, so nothing from this time can
  // surface in a later event.
  hook->SetEnabled(false);
  hook->Fire(entry(log::Level::Info, "while off"));
  hook->Fire(entry(log::Level::Error, "error while off", {field("error", Error("e"))}));
  EXPECT_EQ(receiver_.Count(), 0u);
  EXPECT_TRUE(crumbs().empty());
  hook->SetEnabled(true);
  hook->Fire(entry(log::Level::Error, "after"));
  ASSERT_EQ(receiver_.Count(), 1u);
  // An empty trail leaves the key out altogether. The entry "after" is not in its own event
  // either.
  EXPECT_FALSE(event(0).contains("breadcrumbs"));
}

// Offers both a text and a JSON form; the extra data has to take the JSON one.
class JsonThing final : public JsonObject {
 public:
  std::string Text() const override { return "thing"; }
  json Json() const override { return json{{"k", 1}}; }
};
// Has no JSON form, so its text is what lands in the extra data.
class TextThing final : public log::Object {
 public:
  std::string Text() const override { return "peer sshd[42]"; }
};

TEST_F(HookTest, SpecialFieldsFillTheEventAndTheRestBecomesExtra) {
  SentryHookConfiguration c = processConfig();
  c.IgnoreFields = {"secret"};
  // A filter's result replaces the value, so "x" becomes "x!". The one for "dropped" returns
  // nullopt, which removes the field.
  c.ExtraFilters["upper"] = [](const log::Value& v) -> std::optional<json> {
    return log::ValueText(v) + "!";
  };
  c.ExtraFilters["dropped"] = [](const log::Value&) -> std::optional<json> { return std::nullopt; };
  auto hook = newHook(c);
  scope_->SetTag("name", "agentd");
  // Sets a scope user that must not show in the event: the entry's user_name and user_ip build the
  // user instead, and this id does not leak into it.
  scope_->SetUser(User{"N/A", "", "", ""});
  auto req = std::make_shared<HTTPRequest>();
  req->method = "POST";
  req->url = "https://h.example/api/x?a=1&b=2";
  req->headers = {{"Accept", "*/*"}, {"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"Accept", "text/x"}};
  hook->Fire(entry(log::Level::Error, "special",
                   {field("logger", "agent"),
                    field("server_name", "web07"),
                    field("tags", log::StringMap{{"zone", "bl.test"}}),
                    field("fingerprint", std::vector<std::string>{"{{ default }}", "db"}),
                    field("http_request", std::shared_ptr<const log::Object>(req)),
                    field("user_name", "bob"),
                    field("user_ip", "192.0.2.1"),
                    field("count", 3),
                    field("big", uint64_t{1} << 63),
                    field("ok", true),
                    field("ratio", 0.5),
                    field("cause", Error("why")),
                    field("list", std::vector<std::string>{"a", "b"}),
                    field("map", log::StringMap{{"k", "v"}}),
                    field("thing", std::shared_ptr<const log::Object>(std::make_shared<JsonThing>())),
                    field("peer", std::shared_ptr<const log::Object>(std::make_shared<TextThing>())),
                    field("secret", "pw"),
                    field("upper", "x"),
                    field("dropped", "y"),
                    field("server_name2", "z")}));
  ASSERT_EQ(receiver_.Count(), 1u);
  auto ev = event(0);
  EXPECT_EQ(ev["logger"], "agent");
  EXPECT_EQ(ev["server_name"], "web07");
  // Tags of the entry and of the scope are merged; neither set replaces the other.
  EXPECT_EQ(ev["tags"], json({{"zone", "bl.test"}, {"name", "agentd"}}));
  EXPECT_EQ(ev["fingerprint"], json({"{{ default }}", "db"}));
  EXPECT_EQ(ev["user"], json({{"username", "bob"}, {"ip_address", "192.0.2.1"}}));
  EXPECT_EQ(ev["request"], json({{"method", "POST"},
                                 {"url", "https://h.example/api/x"},
                                 {"query_string", "a=1&b=2"},
                                 {"headers", {{"Accept", "*/*,text/x"}}}}));
  // user_name and user_ip fill the user and still stay here. "server_name2" shows that special
  // names match as a whole, not by prefix. "big" is 2^63, one more than a signed 64-bit integer
  // can hold, so it has to stay unsigned. "secret" and "dropped" are missing on purpose.
  EXPECT_EQ(ev["extra"], json({{"count", 3},
                               {"big", uint64_t{1} << 63},
                               {"ok", true},
                               {"ratio", 0.5},
                               {"cause", "why"},
                               {"list", {"a", "b"}},
                               {"map", {{"k", "v"}}},
                               {"thing", {{"k", 1}}},
                               {"peer", "peer sshd[42]"},
                               {"upper", "x!"},
                               {"server_name2", "z"},
                               {"user_name", "bob"},
                               {"user_ip", "192.0.2.1"}}));
  EXPECT_EQ(CheckWithPythonSdk(receiver_.Requests()[0].body), "");
}

TEST_F(HookTest, UserRecordAndConvertedRequestAreTakenAsTheyAre) {
  auto hook = newHook();
  // A complete user record wins over user_name, which then remains as extra data and nothing else.
  auto user = std::make_shared<UserRecord>(User{"7", "alice", "a@example.org", ""});
  Request r;
  r.method = "GET";
  r.url = "http://x/";
  hook->Fire(
      entry(log::Level::Error, "u",
            {field("user", std::shared_ptr<const log::Object>(user)), field("user_name", "ignored"),
             field("http_request", std::shared_ptr<const log::Object>(std::make_shared<RequestRecord>(r))),
             field("logger", 5)}));
  auto ev = event(0);
  // The record's empty last part is left out instead of being sent as an empty string.
  EXPECT_EQ(ev["user"], json({{"id", "7"}, {"username", "alice"}, {"email", "a@example.org"}}));
  EXPECT_EQ(ev["request"], json({{"method", "GET"}, {"url", "http://x/"}}));
  EXPECT_FALSE(ev.contains("logger"));  // a special name with the wrong kind of value is dropped
  EXPECT_EQ(ev["extra"], json({{"user_name", "ignored"}}));
}

// Gives a fixed answer and counts how often it was asked.
class CountingLimiter final : public ErrorRateLimiter {
 public:
  explicit CountingLimiter(bool answer) : answer_(answer) {}
  bool IsLimited(const Error&) const override {
    ++calls;
    return answer_;
  }
  // Mutable because IsLimited is const, and atomic because Fire holds the hook's lock shared, so
  // several threads may ask one limiter at once.
  mutable std::atomic<int> calls{0};

 private:
  bool answer_;
};

TEST_F(HookTest, LimitersAreAskedInOrderUntilOneSaysYes) {
  auto no = std::make_shared<CountingLimiter>(false);
  auto yes = std::make_shared<CountingLimiter>(true);
  // Would also say yes, so the outcome cannot tell whether it was asked; its call count can.
  auto never = std::make_shared<CountingLimiter>(true);
  SentryHookConfiguration c = processConfig();
  c.LimitErrors = {no, yes, never};
  auto hook = newHook(c);
  // Leaves two crumbs though nothing is sent, one for the error and one for the message. The next
  // entry adds the third.
  hook->Fire(entry(log::Level::Error, "limited", {field("error", Error("e"))}));
  hook->Fire(entry(log::Level::Error, "no error field"));
  // Still one after two entries: without an error field there is nothing to ask a limiter about.
  EXPECT_EQ(no->calls, 1);
  EXPECT_EQ(yes->calls, 1);
  EXPECT_EQ(never->calls, 0);
  ASSERT_EQ(receiver_.Count(), 1u);
  EXPECT_EQ(event(0)["message"], "no error field");
  // A limited entry still joins the trail.
  EXPECT_EQ(crumbs().size(), 3u);
}

TEST_F(HookTest, DefaultsAndSetters) {
  EXPECT_EQ(NewSentryHook(nullptr, scope_, std::nullopt).error().Message(), "no client provided");
  auto hook = newHook(std::nullopt);
  EXPECT_EQ(hook->Levels(), log::AllLevels());
  EXPECT_TRUE(hook->EnabledForTest());
  hook->Fire(entry(log::Level::Error, "e", {field("error", Error("x"))}));
  ASSERT_EQ(receiver_.Count(), 1u);
  EXPECT_FALSE(event(0).contains("threads"));                        // no stack traces by default
  EXPECT_EQ(crumbs(), std::vector<std::string>{"default/error/e"});  // no error breadcrumb by default

  // The setters act on the live hook, from the next Fire on.
  hook->SetReportLevels(log::Level::Warning);
  hook->SetBreadcrumbLevels(log::Level::Error);
  hook->SetStacktrace(true, log::Level::Warning);
  hook->Fire(entry(log::Level::Warning, "w"));
  // Forced out by its field, but Info is below the new stack trace level Warning, so event 2 has
  // no threads.
  hook->Fire(entry(log::Level::Info, "i", {field("sentry", true)}));
  ASSERT_EQ(receiver_.Count(), 3u);
  EXPECT_EQ(event(1)["threads"]["values"].size(), 1u);
  EXPECT_FALSE(event(2).contains("threads"));
  // Still the crumb of "e": with the breadcrumb level raised to Error, neither "w" nor "i" is
  // recorded.
  EXPECT_EQ(crumbs().size(), 1u);
  auto start = std::chrono::steady_clock::now();
  hook->Flush();
  // Uploads already ended inside Fire, so nothing is pending and Flush has no reason to use its
  // two-second limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Through the real logger with an upload inside the logging call: a slow service holds
// up only the task that logs, never the others (Fire holds the hook's lock shared).
TEST_F(HookTest, SlowServiceDelaysOnlyTheLoggingTask) {
  ClientOptions o;
  o.dsn = receiver_.Dsn();
  o.transport = std::make_shared<HttpSyncTransport>(*ParseDsn(o.dsn), std::chrono::milliseconds(500), "");
  // Has to come before newHook, since the hook keeps the client it is given.
  client_ = *Client::New(std::move(o));
  auto hook = newHook();
  zlk::testing::LogCapture logs(log::Level::Info);
  log::AddHook(hook);
  // With the answer held back, the upload lasts until the transport's 500 ms timeout.
  receiver_.Hold();
  auto start = std::chrono::steady_clock::now();
  std::thread reporter([] { log::WithError(Error("disk")).Error("write failed: {}", "disk"); });
  // Makes sure the reporter is inside its upload before the other lines are logged; otherwise they
  // might run first and prove nothing.
  ASSERT_TRUE(receiver_.WaitForRequests(1));
  // The upload is in flight; other tasks log on, and their lines still join the trail.
  log::Info("still serving");
  // The field keeps this error from starting an upload of its own, which would hold up this thread
  // as well.
  log::With("sentry", false).Error("local only");
  // Joined before Release, so the reporter gets free through the timeout and not through an
  // answer.
  reporter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Hooks are registered with the logger, not with the fixture, so this one would otherwise stay
  // on for later tests.
  log::ClearHooksForTest();
  receiver_.Release();
  EXPECT_EQ(receiver_.Count(), 1u);
  // "disk" and "write failed: disk" from the reporter, then "still serving" and "local only" from
  // this thread.
  EXPECT_EQ(crumbs().size(), 4u);
}

TEST_F(HookTest, ConcurrentLoggingAndSwitching) {
  auto hook = newHook();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The hook is captured by reference, which holds because the threads are joined before it goes
    // away; t is copied, as the loop changes it.
    threads.emplace_back([&hook, t] {
      for (int i = 0; i < 20; ++i) {
        hook->Fire(entry(i % 5 == 0 ? log::Level::Error : log::Level::Info, "t" + std::to_string(t)));
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Takes the lock exclusively while the threads fire under the shared one. The last round, i =
    // 19, leaves the hook off, hence the call after the loop.
    hook->SetEnabled(i % 2 == 0);
    hook->SetReportLevels(log::Level::Error);
    hook->Flush();
  }
  hook->SetEnabled(true);
  for (auto& th : threads) th.join();
  EXPECT_LE(crumbs().size(), 30u);
  // Each thread logs errors at i = 0, 5, 10 and 15, so four threads make at most 16 events. It is
  // an upper bound because entries fired while the hook is off are dropped.
  EXPECT_LE(receiver_.Count(), 16u);
}

}  // namespace sentry_test
