// The password identifier in the module's requests, seen from the agent's side of the
// socket: pam_zelkora.so loaded by the real libpam (pam_driver) talks to a stand-in agent
// that keeps every request it receives and reads it with the agent's own request reader.
#include <gtest/gtest.h>
#include <security/_pam_types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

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
  EXPECT_EQ(seen[1].pwidRead, PasswordIdOf(kKey, "Summer2024!")) << "the agent's reader takes it";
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

// Every file below `dir`, but `except`, that holds `needle`.
std::vector<std::string> filesHolding(const std::string& dir, const std::string& needle,
                                      const std::string& except) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path() == except) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(needle) != std::string::npos) found.push_back(e.path().string());
  }
  return found;
}

// The spray rule of the real agent, reached through the real module: one password failing
// on a few accounts is then refused from new places at "check" (with get_password), while
// its owner still logs in from home; neither the password nor its identifier reaches the
// agent's store.
TEST(PamSprayE2E, ASprayedPasswordIsRefusedFromNewPlacesOnly) {
  AgentProcess agent;
  agent.Set("USER_LOCK_ATTEMPTS", "1000");
  agent.Set("IP_LOCK_ATTEMPTS", "1000");
  agent.Set("USER_IP_LOCK_ATTEMPTS", "1000");
  agent.Set("SPRAY_ACCOUNTS", "5");
  ASSERT_TRUE(agent.Start());
  const std::string uid = geteuid() == 0 ? "" : " agent_uid=" + std::to_string(geteuid());
  PamStack pam("socket=" + agent.ModuleSocket() + " key_file=" + agent.File("key") +
               " timeout=5000 get_password" + uid);
  const std::string sprayed = "Spring-2027";
  pam.AddUser("olga", sprayed);
  for (int i = 0; i < 8; ++i) pam.AddUser("user" + std::to_string(i), "own-" + std::to_string(i));
  // The owner logs in from home: the pair becomes familiar.
  ASSERT_TRUE(LoggedIn(pam.Run("olga", sprayed, "192.0.2.50")));

  // Five accounts, five addresses, one wrong guess each: under every other rule.
  for (int i = 0; i < 5; ++i) {
    Login l = pam.Run("user" + std::to_string(i), sprayed, "198.51.100." + std::to_string(i + 1));
    EXPECT_TRUE(Refused(l)) << i;
    EXPECT_TRUE(l.errors.empty()) << i << ": " << l.errors[0];
  }
  const std::string refusal = "[ZLK_PWL] This password is locked by Zelkora PAM for logins from new places";
  Login l = pam.Run("user5", sprayed, "198.51.100.20");
  EXPECT_TRUE(Refused(l));
  EXPECT_EQ(l.errors, std::vector<std::string>{refusal});
  // Also for the owner from a new place; not at home; and not for another password.
  l = pam.Run("olga", sprayed, "198.51.100.21");
  EXPECT_TRUE(Refused(l));
  EXPECT_EQ(l.errors, std::vector<std::string>{refusal});
  EXPECT_TRUE(LoggedIn(pam.Run("olga", sprayed, "192.0.2.50")));
  EXPECT_TRUE(LoggedIn(pam.Run("user6", "own-6", "198.51.100.22")));

  // The store and every other file of the agent's. (Its log is left out here: at trace
  // level the agent logs each request as received.)
  const std::string pwid = PasswordIdOf(agent.Key(), sprayed);
  const std::string log = agent.LogPath();
  EXPECT_EQ(filesHolding(agent.Dir().Path(), pwid, log), std::vector<std::string>{});
  EXPECT_EQ(filesHolding(agent.Dir().Path(), sprayed, log), std::vector<std::string>{});
  EXPECT_EQ(agent.Log().find(sprayed), std::string::npos);
  EXPECT_EQ(agent.Log().find(pwid), std::string::npos) << "the request lines blank it";
  EXPECT_NE(agent.Log().find("password marked as sprayed"), std::string::npos) << agent.Log();
}

}  // namespace
}  // namespace zlk::e2e
