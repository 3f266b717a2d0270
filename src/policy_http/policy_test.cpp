#include "policy_http/policy.hpp"

#include <gtest/gtest.h>

#include "metrics/metrics.hpp"
#include "module/decision.hpp"
#include "module/request.hpp"
#include "module/response.hpp"
#include "net/conn_server.hpp"
#include "net/listener.hpp"
#include "store/database.hpp"
#include "testing/fake_clock.hpp"
#include "testing/log_capture.hpp"
#include "testing/module_context.hpp"
#include "testing/unix_peer.hpp"

namespace zlk::policy_http {
namespace {

using Answered = std::pair<std::string, std::string>;

constexpr std::string_view kKey = "policy-test-key";

std::string body(std::string_view login, std::string_view pwhash, std::string_view remote,
                 std::string_view extra = "") {
  return fmt::format(R"({{"device_id":"","login":"{}","protocol":"imap","pwhash":"{}","remote":"{}",)"
                     R"("session_id":"s1"{},"tls":false}})",
                     login, pwhash, remote, extra);
}

std::string post(std::string_view command, std::string_view json,
                 std::string_view auth = "X-API-Key: policy-test-key", std::string_view extra = "") {
  return fmt::format(
      "POST /policy?command={} HTTP/1.1\r\nHost: localhost\r\n{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n{}\r\n{}",
      command, auth, json.size(), extra, json);
}

std::string reportBody(std::string_view login, std::string_view pwhash, bool success,
                       bool policyReject = false, std::string_view remote = "192.0.2.10") {
  return body(login, pwhash, remote,
              fmt::format(R"(,"success":{},"policy_reject":{})", success ? "true" : "false",
                          policyReject ? "true" : "false"));
}

// The endpoint over the real lockout store.
class PolicyTest : public ::testing::Test, protected testing::ModuleParts {
 protected:
  void SetUp() override {
    module::InitResponses();
    cfg.UserLock = {.Timeout = 600, .Attempts = 3, .Period = 300, .WhitelistFileName = ""};
    cfg.IPLock = {.Timeout = 600, .Attempts = 10, .Period = 300, .WhitelistFileName = ""};
    cfg.UserIPLock.LockConfig = {.Timeout = 0, .Attempts = 0, .Period = 0, .WhitelistFileName = ""};
    cfg.UserIPLock.AutowhitelistTimeout = 0;
    auto opened = OpenStore(clock);
    ASSERT_TRUE(opened) << opened.error().Message();
    db = std::move(*opened);
    ep.ctx = &ctx;
    ep.apiKey = std::string(kKey);
  }
  void TearDown() override {
    if (db) (void)db->Close();
  }
  // The status line and the body of the answer to `bytes`.
  Answered answer(const std::string& bytes) {
    auto parsed = ParseRequest(bytes);
    if (!std::holds_alternative<HTTPRequest>(parsed)) return {"unparsed", ""};
    Reply r = Answer(ep, std::get<HTTPRequest>(parsed));
    const size_t eol = r.bytes.find("\r\n");
    const size_t bodyAt = r.bytes.find("\r\n\r\n");
    return {r.bytes.substr(9, eol - 9), r.bytes.substr(bodyAt + 4)};
  }
  std::string moduleCheck() {
    module::Request r;
    r.Type = "check";
    r.Service = "sshd";
    r.User = "bob";
    r.Host = "192.0.2.10";
    return module::ProcessModuleRequest(ctx, r, "sshd").value_or("<none>");
  }

  testing::LogCapture logs;
  FakeClock clock;
  std::unique_ptr<store::Database> db;
  Endpoint ep;
};

TEST_F(PolicyTest, OnlyTheKeyReachesTheDecision) {
  struct Case {
    std::string name;
    std::string auth;
    std::string status;
  };
  // "user:policy-test-key", "user:wrong", "policy-test-key" (no colon).
  const std::vector<Case> cases = {
      {"X-API-Key", "X-API-Key: policy-test-key", "200 OK"},
      {"Basic, any user", "Authorization: Basic dXNlcjpwb2xpY3ktdGVzdC1rZXk=", "200 OK"},
      {"Basic, scheme in upper case", "Authorization: BASIC dXNlcjpwb2xpY3ktdGVzdC1rZXk=", "200 OK"},
      {"no key", "X-Other: 1", "401 Unauthorized"},
      {"wrong key", "X-API-Key: policy-test-kez", "401 Unauthorized"},
      {"key's prefix", "X-API-Key: policy-test", "401 Unauthorized"},
      {"Basic, wrong password", "Authorization: Basic dXNlcjp3cm9uZw==", "401 Unauthorized"},
      {"Basic without a colon", "Authorization: Basic cG9saWN5LXRlc3Qta2V5", "401 Unauthorized"},
      {"Basic, not base64", "Authorization: Basic !!!!", "401 Unauthorized"},
      {"Bearer", "Authorization: Bearer policy-test-key", "401 Unauthorized"},
  };
  for (const auto& c : cases) {
    const uint64_t before = metrics::Agent().policyUnauthorized.Value();
    auto [status, text] = answer(post("report", reportBody("bob", "h-" + c.name, false), c.auth));
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(metrics::Agent().policyUnauthorized.Value() - before, c.status == "200 OK" ? 0u : 1u) << c.name;
  }
  // Three authorised failures with distinct hashes lock the account; the refused ones
  // moved nothing.
  EXPECT_NE(moduleCheck(), module::ResponseOK());
}

TEST_F(PolicyTest, AllowAndReportDriveTheSameRulesAsTheModule) {
  EXPECT_EQ(answer(post("allow", body("bob", "aaa", "192.0.2.10"))),
            Answered("200 OK", R"({"status":0,"msg":""})"));
  // The same wrong password three times counts once.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(answer(post("report", reportBody("bob", "aaa", false))).first, "200 OK");
  EXPECT_EQ(answer(post("allow", body("bob", "bbb", "192.0.2.10"))).second, R"({"status":0,"msg":""})");
  // A refusal by the policy itself is no attempt.
  EXPECT_EQ(answer(post("report", reportBody("bob", "ccc", false, true))).first, "200 OK");
  EXPECT_EQ(moduleCheck(), module::ResponseOK());
  // A success clears the account.
  EXPECT_EQ(answer(post("report", reportBody("bob", "ddd", false))).first, "200 OK");
  EXPECT_EQ(answer(post("report", reportBody("bob", "", true))).first, "200 OK");
  EXPECT_EQ(answer(post("report", reportBody("bob", "eee", false))).first, "200 OK");
  EXPECT_EQ(moduleCheck(), module::ResponseOK());
  // Reports without a hash each count: with two more the account reaches three.
  EXPECT_EQ(answer(post("report", reportBody("bob", "", false))).first, "200 OK");
  EXPECT_EQ(answer(post("report", reportBody("bob", "", false))).first, "200 OK");
  const std::string ul = "[ZLK_UL] The account bob has been temporarily locked by Zelkora PAM(198.51.100.1)";
  EXPECT_EQ(answer(post("allow", body("bob", "fff", "198.51.100.1"))),
            Answered("200 OK", R"({"status":-1,"msg":")" + ul + "\"}"));
  // The module sees the same lock.
  EXPECT_NE(moduleCheck(), module::ResponseOK());
  EXPECT_TRUE(logs.Contains("mail login refused")) << logs.Text();
}

TEST_F(PolicyTest, AnAddressIsTakenOnlyAsAnAddress) {
  ctx.toIP = [](std::string_view host, TimePoint) -> std::string {
    if (!host.empty()) ADD_FAILURE() << "asked to resolve " << host;
    return std::string(host);
  };
  // A name in "remote" is no client address: the IP rule does not see these failures.
  for (const std::string h : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}) {
    EXPECT_EQ(answer(post("report", reportBody("u" + h, h, false, false, "mail.example.test"))).first,
              "200 OK");
  }
}

TEST_F(PolicyTest, RefusedBeforeAnyDecision) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"GET", "GET /?command=allow HTTP/1.1\r\nX-API-Key: policy-test-key\r\n\r\n", "405 Method Not Allowed"},
      {"no command", post("", body("bob", "a", "192.0.2.10")), "400 Bad Request"},
      {"unknown command", post("lookup", body("bob", "a", "192.0.2.10")), "400 Bad Request"},
      {"not JSON", post("allow", "login=bob"), "400 Bad Request"},
      {"not an object", post("allow", "[1]"), "400 Bad Request"},
      {"login not a string", post("allow", R"({"login":7})"), "400 Bad Request"},
      {"success not a bool", post("report", R"({"login":"bob","success":"true"})"), "400 Bad Request"},
  };
  const uint64_t checks = metrics::Agent().checkOk.Value();
  const uint64_t stats = this->stats.Calls().size();
  for (const auto& c : cases) {
    EXPECT_EQ(answer(c.bytes).first, c.status) << c.name;
  }
  EXPECT_EQ(metrics::Agent().checkOk.Value(), checks);
  EXPECT_EQ(this->stats.Calls().size(), stats);
}

TEST_F(PolicyTest, AStoreThatCannotDecideLeavesItToDovecot) {
  ASSERT_TRUE(db->Close());
  // Any status but 2xx is a failed lookup to Dovecot: its auth_policy_reject_on_fail decides.
  EXPECT_EQ(answer(post("allow", body("bob", "a", "192.0.2.10"))).first, "500 Internal Server Error");
}

// The endpoint served by a real ConnServer on a unix socket, as the agent serves it.
class PolicyServeTest : public PolicyTest {
 protected:
  void SetUp() override {
    PolicyTest::SetUp();
    auto l = net::Listener::ListenUnix(path);
    ASSERT_TRUE(l) << l.error().Message();
    server.SetAcceptList({{path, *l}});
    ASSERT_TRUE(server.Serve(path, PolicyService(ep)));
  }
  void TearDown() override {
    server.CloseListeners();
    server.CloseConnections();
    PolicyTest::TearDown();
  }
  std::string path = dir.File("policy.sock");
  net::ConnServer server;
};

TEST_F(PolicyServeTest, KeepAliveAndItsEnds) {
  testing::UnixClient c(path);
  ASSERT_TRUE(c.Connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(post("allow", body("bob", "a", "192.0.2.10"))));
    auto got = c.ReadOnce();
    ASSERT_TRUE(got) << i;
    EXPECT_TRUE(got->starts_with("HTTP/1.1 200 OK\r\n")) << *got;
    EXPECT_EQ(got->find("Connection: close"), std::string::npos) << *got;
  }
  // A request that asks to close is answered, then closed.
  ASSERT_TRUE(c.Send(
      post("allow", body("bob", "a", "192.0.2.10"), "X-API-Key: policy-test-key", "Connection: close\r\n")));
  auto last = c.ReadToEnd();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->starts_with("HTTP/1.1 200 OK\r\n")) << *last;

  // A malformed request gets its status and the end of the connection.
  testing::UnixClient bad(path);
  ASSERT_TRUE(bad.Send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  auto refused = bad.ReadToEnd();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("HTTP/1.1 501 Not Implemented\r\n")) << *refused;

  // So does a caller without the key.
  testing::UnixClient stranger(path);
  ASSERT_TRUE(stranger.Send(post("allow", body("bob", "a", "192.0.2.10"), "X-API-Key: guess")));
  auto unauthorised = stranger.ReadToEnd();
  ASSERT_TRUE(unauthorised);
  EXPECT_TRUE(unauthorised->starts_with("HTTP/1.1 401 Unauthorized\r\n")) << *unauthorised;
}

// Local users who open connections and send nothing never keep Dovecot's requests out:
// one connection past the bound ends the wait of the one that has waited longest.
TEST_F(PolicyServeTest, SilentConnectionsNeverKeepARequestOut) {
  const uint64_t busy = metrics::Agent().policyBusy.Value();
  std::vector<std::unique_ptr<testing::UnixClient>> silent;
  for (int i = 0; i < 140; ++i) {
    silent.push_back(std::make_unique<testing::UnixClient>(path));
    ASSERT_TRUE(silent.back()->Connected()) << i;
  }
  testing::UnixClient dovecot(path);
  ASSERT_TRUE(dovecot.Send(post("allow", body("bob", "a", "192.0.2.10"))));
  auto got = dovecot.ReadOnce();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->starts_with("HTTP/1.1 200 OK\r\n")) << *got;
  // The oldest silent ones were let go (each ends at the first read).
  EXPECT_EQ(silent.front()->ReadOnce(), "");
  EXPECT_GE(metrics::Agent().policyBusy.Value() - busy, 1u);
}

}  // namespace
}  // namespace zlk::policy_http
