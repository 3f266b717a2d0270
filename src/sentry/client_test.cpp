#include "sentry/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sentry/receiver_test_support.hpp"
#include "testing/fake_clock.hpp"
#include "testing/log_capture.hpp"

namespace sentry_test {
namespace {

using namespace zlk::sentry;
using zlk::TimePoint;

TEST(DsnTest, ParsesAddressesAndRejectsMalformedOnes) {
  struct Case {
    std::string dsn;
    std::string url;  // empty: must fail
    std::string key;
    std::string secret;
  };
  const Case cases[] = {
      {"https://0a1b2c@o7.ingest.sentry.io/42", "https://o7.ingest.sentry.io/api/42/envelope/", "0a1b2c", ""},
      {"http://0a1b2c:s3cr3t@sentry.lan:9000/42", "http://sentry.lan:9000/api/42/envelope/", "0a1b2c",
       "s3cr3t"},
      {"https://0a1b2c@example.org/tools/sentry/42", "https://example.org/tools/sentry/api/42/envelope/",
       "0a1b2c", ""},
      {"http://k@[::1]:8080/7", "http://[::1]:8080/api/7/envelope/", "k", ""},
      {"http://k@[::1]/7", "http://[::1]/api/7/envelope/", "k", ""},
      {"ftp://k@host/1", "", "", ""},
      {"host/1", "", "", ""},
      {"https://host/1", "", "", ""},      // no public key
      {"https://:s@host/1", "", "", ""},   // empty public key
      {"https://k@/1", "", "", ""},        // no host
      {"https://k@host", "", "", ""},      // no path
      {"https://k@host/", "", "", ""},     // no project
      {"https://k@host/1/", "", "", ""},   // trailing slash: empty project
      {"https://k@host/abc", "", "", ""},  // not numeric
      {"https://k@host:x/1", "", "", ""},  // bad port
      {"https://k@host:70000/1", "", "", ""},
      {"https://k@host:/1", "", "", ""},
      {"https://k@[::1/1", "", "", ""},
  };
  for (const auto& c : cases) {
    auto d = ParseDsn(c.dsn);
    if (c.url.empty()) {
      ASSERT_FALSE(d) << c.dsn;
      EXPECT_TRUE(d.error().Message().starts_with("invalid DSN: ")) << d.error().Message();
      continue;
    }
    ASSERT_TRUE(d) << c.dsn << ": " << d.error().Message();
    EXPECT_EQ(d->EnvelopeUrl(), c.url);
    EXPECT_EQ(d->publicKey, c.key);
    EXPECT_EQ(d->secretKey, c.secret);
  }
}

TEST(DsnTest, AuthHeaderCarriesVersionClientKeyAndSecret) {
  auto d = ParseDsn("http://pub:sec@h/1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->AuthHeader("c/1"),
            "Sentry sentry_version=7, sentry_client=c/1, sentry_key=pub, sentry_secret=sec");
}

class ClientTest : public ::testing::Test {
 protected:
  // Uploads inside CaptureEvent, so a test sees each request as soon as the call returns;
  // the background sender in front of it has tests of its own (sender_test.cpp).
  std::shared_ptr<Client> newClient(std::string dsn,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    ClientOptions o;
    o.dsn = std::move(dsn);
    if (auto d = ParseDsn(o.dsn)) o.transport = std::make_shared<HttpSyncTransport>(*d, timeout, "9.8.7");
    o.uploadTimeout = timeout;
    o.sdkVersion = "9.8.7";
    o.serverName = "web01";
    auto c = Client::New(std::move(o));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }
  static Event sampleEvent() {
    Event e;
    e.timestamp = TimePoint(std::chrono::milliseconds(1740824130250));
    e.level = "error";
    e.message = "failed to open lockout database";
    e.exceptions = {Exception{"syscall.Errno", "no space left on device", std::nullopt},
                    Exception{"zlk::WrapError", "write: no space left on device",
                              Stacktrace{{Frame{"main", "", "/bin/x", "0x1", true}}}}};
    return e;
  }
  Receiver receiver_;
};

TEST_F(ClientTest, PostsOneEnvelopeThatTheSdkParserAccepts) {
  auto client = newClient(receiver_.Dsn());
  ScopeData scope;
  scope.tags = {{"name", "agentd"}, {"version", "9.8.7"}};
  scope.user.id = "N/A";
  scope.AddBreadcrumb(Breadcrumb{TimePoint(std::chrono::seconds(1740824129)), "default", "info", "started"},
                      30);
  auto id = client->CaptureEvent(sampleEvent(), scope);
  ASSERT_TRUE(id);
  ASSERT_EQ(receiver_.Count(), 1u);
  Captured req = receiver_.Requests()[0];

  EXPECT_EQ(req.path, "/api/42/envelope/");
  EXPECT_EQ(req.Header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_EQ(req.Header("X-Sentry-Auth"),
            "Sentry sentry_version=7, sentry_client=zelkora-pam.cpp/9.8.7, sentry_key=testkey");
  EXPECT_EQ(req.Header("User-Agent"), "zelkora-pam.cpp/9.8.7");
  EXPECT_EQ(req.Header("Expect"), "");

  // Three lines: envelope header, item header with the payload's byte length, payload.
  ASSERT_EQ(req.body.back(), '\n');
  size_t first = req.body.find('\n');
  size_t second = req.body.find('\n', first + 1);
  auto header = nlohmann::json::parse(req.body.substr(0, first));
  auto item = nlohmann::json::parse(req.body.substr(first + 1, second - first - 1));
  EXPECT_EQ(header["event_id"], *id);
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"].get<size_t>(), req.body.size() - second - 2);

  auto ev = req.Event();
  EXPECT_EQ(ev["event_id"], *id);
  EXPECT_EQ(ev["timestamp"], "2025-03-01T10:15:30.250000Z");
  EXPECT_EQ(ev["platform"], "native");
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["server_name"], "web01");
  EXPECT_EQ(ev["tags"]["name"], "agentd");
  EXPECT_EQ(ev["user"], nlohmann::json({{"id", "N/A"}}));
  EXPECT_EQ(ev["breadcrumbs"]["values"][0]["message"], "started");
  EXPECT_EQ(ev["exception"]["values"][1]["stacktrace"]["frames"][0]["function"], "main");
  EXPECT_EQ(ev["sdk"], nlohmann::json({{"name", "zelkora-pam.cpp"}, {"version", "9.8.7"}}));
  EXPECT_EQ(CheckWithPythonSdk(req.body), "");
}

TEST_F(ClientTest, LengthCountsBytesAndBrokenUtf8IsReplaced) {
  auto client = newClient(receiver_.Dsn());
  Event e = sampleEvent();
  e.message = "caf\xc3\xa9 \xff\xfe broken";
  e.extra["note"] = "\xe2\x82\xac";
  ASSERT_TRUE(client->CaptureEvent(e, ScopeData{}));
  Captured req = receiver_.Requests().at(0);
  EXPECT_EQ(CheckWithPythonSdk(req.body), "");
  EXPECT_EQ(req.Event()["extra"]["note"], "\xe2\x82\xac");
}

TEST_F(ClientTest, SecretKeyIsPassedOn) {
  auto client = newClient("http://testkey:s3cr3t@127.0.0.1:" + std::to_string(receiver_.Port()) + "/42");
  ASSERT_TRUE(client->CaptureEvent(sampleEvent(), ScopeData{}));
  EXPECT_EQ(receiver_.Requests().at(0).Header("X-Sentry-Auth"),
            "Sentry sentry_version=7, sentry_client=zelkora-pam.cpp/9.8.7, sentry_key=testkey, "
            "sentry_secret=s3cr3t");
}

TEST_F(ClientTest, EventValuesWinOverTheScopeAndBreadcrumbsAreCut) {
  ClientOptions o;
  o.dsn = receiver_.Dsn();
  o.transport = std::make_shared<HttpSyncTransport>(*ParseDsn(o.dsn), std::chrono::seconds(5), "");
  o.maxBreadcrumbs = 3;
  auto client = *Client::New(std::move(o));
  EXPECT_EQ(client->BreadcrumbLimit(), 3u);
  ScopeData scope;
  scope.tags = {{"a", "scope"}, {"b", "scope"}};
  scope.extra = {{"x", 1}};
  scope.user.id = "N/A";
  scope.fingerprint = {"scope"};
  for (int i = 0; i < 5; ++i)
    scope.breadcrumbs.push_back(Breadcrumb{{}, "default", "info", std::to_string(i)});
  Event e = sampleEvent();
  e.tags = {{"a", "event"}};
  e.extra = {{"x", 2}};
  e.user.username = "bob";
  ASSERT_TRUE(client->CaptureEvent(e, scope));
  auto ev = receiver_.Requests().at(0).Event();
  EXPECT_EQ(ev["tags"], nlohmann::json({{"a", "event"}, {"b", "scope"}}));
  EXPECT_EQ(ev["extra"]["x"], 2);
  EXPECT_EQ(ev["user"], nlohmann::json({{"username", "bob"}}));
  EXPECT_EQ(ev["fingerprint"], nlohmann::json({"scope"}));
  ASSERT_EQ(ev["breadcrumbs"]["values"].size(), 3u);
  EXPECT_EQ(ev["breadcrumbs"]["values"][0]["message"], "2");
  EXPECT_EQ(ev["breadcrumbs"]["values"][2]["message"], "4");
}

TEST_F(ClientTest, After429NothingIsSentForAMinute) {
  zlk::FakeClock clock;
  zlk::ScopedClock scoped(clock);
  zlk::testing::LogCapture logs(zlk::log::Level::Debug);
  auto client = newClient(receiver_.Dsn());
  receiver_.SetStatus(429);
  EXPECT_FALSE(client->CaptureEvent(sampleEvent(), ScopeData{}));
  receiver_.SetStatus(200);
  EXPECT_FALSE(client->CaptureEvent(sampleEvent(), ScopeData{}));
  EXPECT_EQ(receiver_.Count(), 1u);
  EXPECT_TRUE(logs.Contains("rate limited")) << logs.Text();
  clock.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(client->CaptureEvent(sampleEvent(), ScopeData{}));
  clock.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(client->CaptureEvent(sampleEvent(), ScopeData{}));
  EXPECT_EQ(receiver_.Count(), 2u);
}

TEST_F(ClientTest, RejectedEventIsDroppedAndLoggedLocallyOnly) {
  zlk::testing::LogCapture logs(zlk::log::Level::Debug);
  auto client = newClient(receiver_.Dsn());
  receiver_.SetStatus(400);
  EXPECT_FALSE(client->CaptureEvent(sampleEvent(), ScopeData{}));
  EXPECT_TRUE(client->CaptureEvent(sampleEvent(), ScopeData{}) ==
              std::nullopt);  // 400 does not pause sending
  EXPECT_EQ(receiver_.Count(), 2u);
  EXPECT_TRUE(logs.Contains("level=debug")) << logs.Text();
  EXPECT_TRUE(logs.Contains("answered 400")) << logs.Text();
}

TEST_F(ClientTest, SlowServiceCostsAtMostTheUploadLimit) {
  auto client = newClient(receiver_.Dsn(), std::chrono::milliseconds(300));
  receiver_.Hold();  // answers only after the receiver is released (10 s at most)
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->CaptureEvent(sampleEvent(), ScopeData{}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  receiver_.Release();
}

TEST_F(ClientTest, UnreachableServiceDropsTheEvent) {
  // A bound socket that never listens: connections to its port are refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto client = newClient("http://k@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/1");
  EXPECT_FALSE(client->CaptureEvent(sampleEvent(), ScopeData{}));
  close(fd);
}

TEST_F(ClientTest, EmptyDsnAcceptsAndDropsAndMalformedDsnFails) {
  ClientOptions o;
  auto quiet = Client::New(o);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE((*quiet)->CaptureEvent(sampleEvent(), ScopeData{}));
  EXPECT_TRUE((*quiet)->Flush(std::chrono::milliseconds(150)));
  o.dsn = "not a dsn";
  EXPECT_FALSE(Client::New(o));
}

}  // namespace
}  // namespace sentry_test
