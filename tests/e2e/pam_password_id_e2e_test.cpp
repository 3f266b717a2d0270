// The password identifier in the module's requests, seen from the agent's side of the
// socket: pam_zelkora.so loaded by the real libpam (pam_driver) talks to a stand-in agent
// that keeps every request it receives and reads it with the agent's own request reader.
#include <gtest/gtest.h>
#include <security/_pam_types.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/pam_stack.hpp"
#include "e2e/recording_agent.hpp"
#include "harness/harness.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::e2e {
namespace {

const std::string kKey = "the shared key";

class PamPasswordIdE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(chmod(keyFile_.c_str(), 0600), 0); }
  std::string Options(const std::string& extra = "") const {
    return "socket=" + agent_.Path() + " key_file=" + keyFile_ +
           " timeout=5000 agent_uid=" + std::to_string(geteuid()) + " " + extra;
  }
  testing::TempDir dir_;
  std::string keyFile_ = dir_.Write("key", kKey + "\n");
  RecordingAgent agent_{dir_.File("agent.sock"), kKey};
};

bool Refused(const Login& l) {
  return l.exit == 0 && l.auth == PAM_AUTH_ERR;
}
bool LoggedIn(const Login& l) {
  return l.exit == 0 && l.auth == PAM_SUCCESS && l.account == PAM_SUCCESS;
}

// The plain stack asks "check" before any password: only "failed" carries the identifier.
TEST_F(PamPasswordIdE2E, FailedCarriesTheIdentifierOfTheTypedPassword) {
  PamStack pam(Options());
  pam.AddUser("alice", "right");
  EXPECT_TRUE(Refused(pam.Run("alice", "Summer2024!", "203.0.113.40")));
  auto seen = agent_.Take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, "check");
  EXPECT_EQ(seen[0].pwid, std::nullopt) << "no password is at hand before the password module";
  EXPECT_EQ(seen[1].type, "failed");
  EXPECT_EQ(seen[1].pwid, PasswordIdOf(kKey, "Summer2024!"));
  for (const auto& s : seen) {
    EXPECT_TRUE(s.signOk) << s.raw;
    EXPECT_EQ(s.raw.find("Summer2024!"), std::string::npos);
  }
  // The same password on another account: the same identifier.
  EXPECT_TRUE(Refused(pam.Run("bob", "Summer2024!", "203.0.113.41")));
  seen = agent_.Take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].pwid, PasswordIdOf(kKey, "Summer2024!"));
  // A successful login sends none with its check or its success.
  EXPECT_TRUE(LoggedIn(pam.Run("alice", "right", "203.0.113.40")));
  for (const auto& s : agent_.Take()) EXPECT_EQ(s.pwid, std::nullopt) << s.type;
}

// With get_password, "check" asks for the password itself; the password module after it
// takes the same one (the user is asked once) and "failed" names the same identifier.
TEST_F(PamPasswordIdE2E, CheckAsksForThePasswordWithGetPassword) {
  PamStack pam(Options("get_password"));
  pam.AddUser("carol", "right");
  Login l = pam.Run("carol", "Winter2025?", "203.0.113.42");
  EXPECT_TRUE(Refused(l));
  EXPECT_EQ(l.prompts.size(), 1u);
  auto seen = agent_.Take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, "check");
  EXPECT_EQ(seen[0].pwid, PasswordIdOf(kKey, "Winter2025?"));
  EXPECT_EQ(seen[1].type, "failed");
  EXPECT_EQ(seen[1].pwid, PasswordIdOf(kKey, "Winter2025?"));
  for (const auto& s : seen) EXPECT_TRUE(s.signOk) << s.raw;

  // The right password, typed once, reaches the password module intact.
  l = pam.Run("carol", "right", "203.0.113.42");
  EXPECT_TRUE(LoggedIn(l));
  EXPECT_EQ(l.prompts.size(), 1u);
  seen = agent_.Take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].pwid, PasswordIdOf(kKey, "right"));
  EXPECT_EQ(seen[1].type, "success");
  EXPECT_EQ(seen[1].pwid, std::nullopt);
  EXPECT_TRUE(seen[0].signOk && seen[1].signOk);
}

// A password an earlier module collected goes with "check" without the option, and the
// check line asks for nothing.
TEST_F(PamPasswordIdE2E, CheckSendsAPasswordAnEarlierModuleCollected) {
  PamStack pam(Options());
  pam.AddUser("dave", "right");
  pam.SetText("auth optional " + pam.PasswordModule() + "\n" + pam.Text());
  Login l = pam.Run("dave", "guess-1", "203.0.113.43");
  EXPECT_TRUE(Refused(l));
  EXPECT_EQ(l.prompts.size(), 1u);
  auto seen = agent_.Take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, "check");
  EXPECT_EQ(seen[0].pwid, PasswordIdOf(kKey, "guess-1"));
  EXPECT_EQ(seen[1].pwid, PasswordIdOf(kKey, "guess-1"));
  for (const auto& s : seen) EXPECT_TRUE(s.signOk) << s.raw;
}

// sshd's stand-in for the password of an unknown account is the same text for every
// password of one length: it goes with neither request, asked for or not.
TEST_F(PamPasswordIdE2E, SshdStandInPasswordSendsNone) {
  const std::string standIn = "\b\n\r\177INCORRECT\b\n\r";
  for (const char* extra : {"", "get_password"}) {
    SCOPED_TRACE(extra);
    PamStack pam(Options(extra));
    EXPECT_TRUE(Refused(pam.Run("ghost", standIn, "203.0.113.44")));
    auto seen = agent_.Take();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& s : seen) {
      EXPECT_EQ(s.pwid, std::nullopt) << s.type;
      EXPECT_TRUE(s.signOk) << s.raw;
    }
  }
}

// The module's own log lines, with debug on, name neither the password nor its identifier.
TEST_F(PamPasswordIdE2E, NeitherThePasswordNorItsIdentifierIsLogged) {
  if (!AgentProcess::Private()) GTEST_SKIP() << "needs a private mount namespace for the module's syslog";
  SyslogPeer syslog(dir_.File("syslog.sock"));
  PamStack pam(Options("get_password debug"));
  // (The driver's private /dev leaves the password module without /dev/null: it fails.)
  EXPECT_TRUE(Refused(pam.Run("erin", "Autumn-pw", "203.0.113.45", dir_.File("syslog.sock"))));
  const auto seen = agent_.Take();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) EXPECT_EQ(s.pwid, PasswordIdOf(kKey, "Autumn-pw")) << s.type;
  ASSERT_TRUE(syslog.WaitFor(2));
  for (const auto& r : syslog.Records()) {
    EXPECT_EQ(r.find("Autumn-pw"), std::string::npos) << r;
    EXPECT_EQ(r.find(PasswordIdOf(kKey, "Autumn-pw")), std::string::npos) << r;
  }
}

}  // namespace
}  // namespace zlk::e2e
