#include "sentry/setup.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "sentry/receiver_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "zlk/settings.hpp"

namespace sentry_test {
namespace {

using namespace zlk::sentry;
using zlk::Error;
namespace log = zlk::log;

// The own-IP service: answers with a fixed body and status, or not in time.
class OwnIpService {
 public:
  // The handler runs on the server's own threads, so the counter is atomic and the slow flag is
  // read under the mutex.
  OwnIpService(std::string body, int status) {
    server_.Get("/", [this, body, status](const httplib::Request&, httplib::Response& res) {
      // Counted before the wait, so a request whose client gives up is included.
      ++requests_;
      std::unique_lock lock(mu_);
      // Holds the answer back while slow_ is set, for ten seconds at most. The wait releases the
      // mutex, which lets SetSlow(false) get in and wake it.
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !slow_; });
      res.status = status;
      res.set_content(body, "text/plain");
    });
    // The system picks a free port, so several services can run side by side, as in the test with
    // empty answers.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // A held-back handler is released first; otherwise stopping and joining could wait until its ten
  // seconds are over.
  ~OwnIpService() {
    SetSlow(false);
    server_.stop();
    thread_.join();
  }
  void SetSlow(bool slow) {
    std::lock_guard lock(mu_);
    slow_ = slow;
    cv_.notify_all();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int Requests() const { return requests_.load(); }

 private:
  std::atomic<int> requests_{0};
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool slow_ = false;  // guarded by mu_
};

TEST(SetupTest, OsReleasePrettyName) {
  zlk::testing::TempDir dir;
  struct Case {
    std::string content;
    std::string want;
  };
  // The cases cover quoted and bare values, a missing final newline, repeated quotes and CRLF line
  // ends. In the third, the value """Many"" loses three quotes in front and two behind.
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=Plain Name", "Plain Name"},
      {"PRETTY_NAME=\"\"\"Many\"\"\n", "Many"},
      {"PRETTY_NAME=\nPRETTY_NAME=\"Second\"\n", "Second"},  // the first line has nothing to match
      {"PRETTY_NAME=\"Windows lines\"\r\nID=x\r\n", "Windows lines"},
      {"ID=debian\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = getOsRelease(dir.Write("os-release", c.content));
    ASSERT_TRUE(got) << c.content;
    EXPECT_EQ(*got, c.want) << c.content;
  }
  // A missing file is an error, unlike a file without the key, which gives an empty string.
  auto missing = getOsRelease(dir.File("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir.File("nope") + ": no such file or directory");
}

TEST(SetupTest, ServerIdFromTheAccountDocument) {
  zlk::testing::TempDir dir;
  // Only a string "id" in an object counts: the number 42 is not converted, and the array holding
  // "id" is no object. All of these still succeed, because the file itself could be read.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"srv-123","other":1})", "srv-123"},
      {R"({"other":1})", ""},
      {R"({"id":42})", ""},
      {R"({"id":"")", ""},
      {"not json", ""},
      {R"(["id"])", ""},
  };
  for (const auto& [content, want] : cases) {
    auto got = getServerId(dir.Write("account.json", content));
    ASSERT_TRUE(got) << content;
    EXPECT_EQ(*got, want) << content;
  }
  EXPECT_FALSE(getServerId(dir.File("nope")));
  // The document is read with the statistics' size cap: a huge file is refused, not loaded.
  EXPECT_FALSE(getServerId(dir.Write("huge.json", R"({"id":"srv-1"})" + std::string(1 << 20, ' '))));
}

// The body comes back untrimmed, with its leading space and newline, and status 500 does not make
// the call fail.
TEST(SetupTest, OwnIpIsTheWholeBodyWhateverTheStatus) {
  OwnIpService svc(" 192.0.2.7\n", 500);
  auto ip = getOwnIP(svc.Url(), std::chrono::seconds(2));
  ASSERT_TRUE(ip);
  EXPECT_EQ(*ip, " 192.0.2.7\n");
  svc.SetSlow(true);
  // The service holds its answer far longer than the 200 ms allowed, so the call has to end by its
  // own timeout.
  auto slow = getOwnIP(svc.Url(), std::chrono::milliseconds(200));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().IsTimeout());
}

TEST(SetupTest, BaseName) {
  const std::pair<std::string, std::string> cases[] = {{"/usr/sbin/zelkora-pam", "zelkora-pam"},
                                                       {"zelkora-pam", "zelkora-pam"},
                                                       {"./bin/x/", "x"},
                                                       {"/", "/"},
                                                       {"", "."}};
  for (const auto& [in, want] : cases) EXPECT_EQ(baseName(in), want) << in;
}

TEST(SetupTest, SuffixLimiterSamplesOnlyMatchingErrors) {
  Random rng(42);
  errHasSuffixRateLimit limiter(Error::FromErrno(ENOSPC), 0.01, rng);
  // Wrapping puts the context in front, so the message still ends with the errno text. The next
  // error has the same words, but more text follows them, so it must not match.
  Error matching = Error::Wrap("batch write", Error::FromErrno(ENOSPC));
  Error elsewhere("no space left on device (while writing)");
  int limited = 0;
  for (int i = 0; i < 10000; ++i) {
    if (limiter.IsLimited(matching)) ++limited;
    EXPECT_FALSE(limiter.IsLimited(elsewhere));
  }
  // At a rate of 0.01, 10000 draws give about 100 hits with a standard deviation near 10, so both
  // bounds lie about five deviations away. The fixed seed makes the count repeatable.
  EXPECT_GT(limited, 50);  // about one in a hundred
  EXPECT_LT(limited, 150);

  // The same seed draws the same sequence.
  Random a(7), b(7);
  // Each limiter has its own generator, so neither uses up draws of the other and the two
  // sequences stay in step.
  errHasSuffixRateLimit la(Error("x"), 0.5, a), lb(Error("x"), 0.5, b);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(la.IsLimited(Error("x")), lb.IsLimited(Error("x")));

  // A rate of 1.0 limits each match and 0.0 none. Rates outside 0 to 1 also limit nothing: 1.5 is
  // not treated as 1.0.
  const std::pair<double, bool> rates[] = {{1.0, true}, {0.0, false}, {1.5, false}, {-0.1, false}};
  for (auto [rs, want] : rates) {
    // The limiter is built from plain text and asked about an errno error, so a match depends on
    // the message and not on how the error was made.
    errHasSuffixRateLimit l(Error("operation not permitted"), rs, rng);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(l.IsLimited(Error::FromErrno(EPERM)), want) << rs;
  }
}

class SentryLoggerTest : public ::testing::Test {
 protected:
  // Gives options with which each lookup succeeds; a test then overrides the one it wants to fail.
  // The 300 ms address timeout keeps the test with the slow service short.
  SetupOptions options() {
    SetupOptions o;
    o.dsn = receiver_.Dsn();
    o.ownIpUrl = ownIp_.Url();
    o.ownIpTimeout = std::chrono::milliseconds(300);
    o.accountDoc = dir_.Write("account.json", R"({"id":"srv-9"})");
    o.osReleasePath = dir_.Write("os-release", "PRETTY_NAME=\"Test OS 1\"\n");
    o.uploadTimeout = std::chrono::seconds(5);
    return o;
  }
  zlk::testing::TempDir dir_;
  Receiver receiver_;
  OwnIpService ownIp_{"203.0.113.5", 200};
  Random rng_{1};
};

TEST_F(SentryLoggerTest, ScopeGetsTagsAndUserAndTheHookReports) {
  zlk::testing::LogCapture logs;
  auto scope = std::make_shared<Scope>();
  auto hook = NewSentryLogger("agentd", "1.2.3", options(), scope, rng_);
  ASSERT_TRUE(hook) << hook.error().Message();
  // A set-up in which all lookups succeed logs nothing to the capture.
  EXPECT_EQ(logs.Text(), "");
  auto data = scope->Copy();
  EXPECT_EQ(data.tags, (std::map<std::string, std::string>{{"name", "agentd"},
                                                           {"version", "1.2.3"},
                                                           {"server_ip", "203.0.113.5"},
                                                           {"os.version", "Test OS 1"}}));
  EXPECT_EQ(data.user.id, "srv-9");
  EXPECT_EQ((*hook)->Levels(), log::AllLevels());

  (*hook)->Fire(log::Entry{log::Level::Info, zlk::CurrentClock().Now(), "hello", {}});
  (*hook)->Fire(log::Entry{log::Level::Error,
                           zlk::CurrentClock().Now(),
                           "write failed",
                           {log::Field{"error", Error::Wrap("write", Error::FromErrno(EIO))}}});
  (*hook)->Flush();  // the event leaves through the background sender
  // Two entries give one event: the info line is below the reporting level and only leaves a
  // breadcrumb.
  ASSERT_EQ(receiver_.Count(), 1u);
  auto ev = receiver_.Requests()[0].Event();
  EXPECT_EQ(ev["tags"]["os.version"], "Test OS 1");
  EXPECT_EQ(ev["user"]["id"], "srv-9");
  // The wrapped error and its EIO cause are listed separately, and the stack trace is looked for
  // on the last of them.
  EXPECT_EQ(ev["exception"]["values"].size(), 2u);
  EXPECT_TRUE(ev["exception"]["values"][1].contains("stacktrace"));
  EXPECT_EQ(ev["breadcrumbs"]["values"].size(), 2u);  // "hello" and its own error
}

TEST_F(SentryLoggerTest, EveryFailureIsLoggedAndNoneStopsTheSetUp) {
  zlk::testing::LogCapture logs;
  SetupOptions o = options();
  // A document that is there but cannot be read (a missing one is the host without the
  // product, below).
  o.accountDoc = dir_.Path();
  o.osReleasePath = dir_.File("missing-os-release");
  ownIp_.SetSlow(true);
  auto scope = std::make_shared<Scope>();
  auto hook = NewSentryLogger("agentd", "1.2.3", o, scope, rng_);
  // Releases the handler that is still waiting, now that the lookup has timed out.
  ownIp_.SetSlow(false);
  ASSERT_TRUE(hook);
  auto data = scope->Copy();
  // The tag holds the text of the failed request, while a failed OS lookup leaves its tag out
  // altogether.
  EXPECT_TRUE(data.tags["server_ip"].starts_with("Get \"" + ownIp_.Url() + "\": ")) << data.tags["server_ip"];
  EXPECT_EQ(data.tags.count("os.version"), 0u);
  EXPECT_EQ(data.user.id, "N/A");
  EXPECT_TRUE(logs.Contains("level=error msg=\"failed to retrieve server IP: Get ")) << logs.Text();
  EXPECT_TRUE(logs.Contains("level=error msg=\"failed to retrieve server ID: ")) << logs.Text();
  EXPECT_TRUE(logs.Contains("msg=\"failed to retrieve OS release: open " + o.osReleasePath)) << logs.Text();
}

// Without the host product there is no account document and nothing to look up: no error
// line, no request to the own-address service until LookUpServerIP asks.
TEST_F(SentryLoggerTest, AHostWithoutTheProductLogsNoErrorAndLooksNothingUp) {
  zlk::testing::LogCapture logs;
  SetupOptions o = options();
  o.accountDoc = dir_.File("missing.json");
  o.lookUpOwnIP = false;
  auto scope = std::make_shared<Scope>();
  ASSERT_TRUE(NewSentryLogger("agentd", "1.2.3", o, scope, rng_));
  auto data = scope->Copy();
  EXPECT_EQ(data.user.id, "N/A");
  EXPECT_EQ(data.tags.count("server_ip"), 0u);
  EXPECT_EQ(ownIp_.Requests(), 0);
  // The missing document is still logged at debug level, so the check rules out error lines and
  // not all output.
  EXPECT_FALSE(logs.Contains("level=error")) << logs.Text();
}

// Sources that answer without a usable value are not failures: the tags stay unset, the user falls
// back to "N/A" and nothing is logged.
TEST_F(SentryLoggerTest, EmptyAnswersLeaveTagsUnsetAndUserNA) {
  zlk::testing::LogCapture logs;
  OwnIpService empty("", 200);
  SetupOptions o = options();
  o.ownIpUrl = empty.Url();
  o.accountDoc = dir_.Write("noid.json", R"({"name":"x"})");
  o.osReleasePath = dir_.Write("os2", "ID=debian\n");
  auto scope = std::make_shared<Scope>();
  ASSERT_TRUE(NewSentryLogger("agentd", "1.2.3", o, scope, rng_));
  auto data = scope->Copy();
  EXPECT_EQ(data.tags.count("server_ip"), 0u);
  EXPECT_EQ(data.tags.count("os.version"), 0u);
  EXPECT_EQ(data.user.id, "N/A");
  EXPECT_EQ(logs.Text(), "");
}

TEST_F(SentryLoggerTest, MalformedDsnMeansNoHook) {
  zlk::testing::LogCapture logs;
  SetupOptions o = options();
  // This DSN has no user part before the host, which is where the public key belongs. The precise
  // reason goes to the log, while the caller gets the general error.
  o.dsn = "https://sentry.example/1";
  auto hook = NewSentryLogger("agentd", "1.2.3", o, std::make_shared<Scope>(), rng_);
  ASSERT_FALSE(hook);
  EXPECT_EQ(hook.error().Message(), "no client provided");
  EXPECT_TRUE(logs.Contains("msg=\"failed to create sentry client: invalid DSN: missing public key\""))
      << logs.Text();
}

TEST_F(SentryLoggerTest, ProcessSetUpInstallsTheHookSwitchedOff) {
  zlk::testing::LogCapture logs(log::Level::Info);
  SetupProcess("/usr/sbin/zelkora-pam", options());
  auto hook = sentryLoggerHook();
  ASSERT_TRUE(hook);
  EXPECT_FALSE(hook->EnabledForTest());
  // The hook is already in the logger here but switched off, so this line must produce neither an
  // event nor, as checked at the end, a breadcrumb.
  log::WithError(Error("early")).Error("before any agent: {}", "early");
  EXPECT_EQ(receiver_.Count(), 0u);

  // What an agent start does: per-start tags, then switch on.
  SentryScope()->SetTag("rbl0", "bl.test");
  hook->SetEnabled(true);
  log::WithError(Error("late")).Error("while running: {}", "late");
  hook->Flush();
  hook->SetEnabled(false);
  log::Error("after stop");
  // Takes the hook out of the logger before the fixture and its receiver go away, so lines from
  // later tests do not reach it.
  ResetProcessForTest();

  ASSERT_EQ(receiver_.Count(), 1u);
  auto ev = receiver_.Requests()[0].Event();
  EXPECT_EQ(ev["message"], "while running: late");
  EXPECT_EQ(ev["tags"]["name"], "zelkora-pam");
  EXPECT_EQ(ev["tags"]["version"], zlk::settings::kVersion);
  EXPECT_EQ(ev["tags"]["rbl0"], "bl.test");
  // Lines logged while off left no trail: only the event's own error is there.
  ASSERT_EQ(ev["breadcrumbs"]["values"].size(), 1u);
  // The breadcrumb carries the text of the attached error, "late", and not the logged message
  // "while running: late".
  EXPECT_EQ(ev["breadcrumbs"]["values"][0]["message"], "late");
}

// Left out at process start, the own-address lookup is made once, when an agent first
// switches reporting on.
TEST_F(SentryLoggerTest, TheOwnAddressLookupLeftOutAtStartIsMadeOnceLater) {
  zlk::testing::LogCapture logs(log::Level::Info);
  SetupOptions o = options();
  o.lookUpOwnIP = false;
  SetupProcess("zelkora-pam", o);
  EXPECT_EQ(ownIp_.Requests(), 0);
  LookUpServerIP();
  LookUpServerIP();
  // The second call returns at the flag set by the first, so the service sees a single request.
  EXPECT_EQ(ownIp_.Requests(), 1);
  EXPECT_FALSE(SentryScope()->Copy().tags["server_ip"].empty());
  ResetProcessForTest();
}

TEST_F(SentryLoggerTest, ProcessSetUpWithoutClientInstallsNothing) {
  zlk::testing::LogCapture logs(log::Level::Info);
  SetupOptions o = options();
  o.dsn = "gopher://k@h/1";
  SetupProcess("zelkora-pam", o);
  // A failed build leaves the stored hook as it was, so this null also depends on earlier tests
  // having reset the process state.
  EXPECT_FALSE(sentryLoggerHook());
  EXPECT_TRUE(
      logs.Contains("level=error msg=\"sentry reporting will be disabled: no client provided\" "
                    "error=\"no client provided\""))
      << logs.Text();
  ResetProcessForTest();
}

}  // namespace
}  // namespace sentry_test
