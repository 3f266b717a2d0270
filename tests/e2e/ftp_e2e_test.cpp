// The agent in front of cPanel's FTP authentication: verdicts relayed byte for byte and
// counted, a locked account refused by the agent itself with a syslog record.
#include <gtest/gtest.h>
#include <signal.h>

#include "harness/harness.hpp"

namespace zlk::e2e {
namespace {

TEST(FtpE2E, RelayCountsFailuresAndRefusesTheLockedAccountWithASyslogRecord) {
  if (!AgentProcess::Private()) GTEST_SKIP() << "needs a private mount namespace (root)";
  AgentProcess agent;
  agent.Set("USER_LOCK_ATTEMPTS", "2");
  SyslogPeer syslog(agent.File("syslog.sock"));
  ASSERT_TRUE(syslog.Ok());
  agent.UseSyslog(agent.File("syslog.sock"));
  CPanelPeer cpanel(agent.CPanelSocket());
  ASSERT_TRUE(agent.Start()) << agent.Stderr();

  // cPanel refuses two passwords: its reply goes back unchanged and each counts.
  const std::string refused = "auth_ok:0\nreason:bad password\nend\n";
  cpanel.SetReply(refused);
  for (const char* pw : {"pw1", "pw2"}) {
    std::string msg = FtpAuthMessage("ivan", pw, "203.0.113.60");
    EXPECT_EQ(FtpAuth(agent.FtpSocket(), msg), refused);
  }
  ASSERT_EQ(cpanel.Connections(), 2);
  EXPECT_EQ(cpanel.Received().at(0), FtpAuthMessage("ivan", "pw1", "203.0.113.60"));

  // Now locked: refused here, cPanel never asked, the refusal on syslog.
  EXPECT_EQ(FtpAuth(agent.FtpSocket(), FtpAuthMessage("ivan", "pw3", "203.0.113.60")), "auth_ok:-1\nend\n");
  EXPECT_EQ(cpanel.Connections(), 2);
  ASSERT_TRUE(syslog.WaitFor(1));
  std::string record = syslog.Records().at(0);
  EXPECT_TRUE(record.starts_with("<83>")) << record;  // authpriv.err
  EXPECT_NE(record.find(" pam_zelkora["), std::string::npos) << record;
  EXPECT_NE(record.find("[ZLK_UL] The account ivan has been temporarily locked by Zelkora PAM(203.0.113.60)"),
            std::string::npos)
      << record;

  // The module sees the same lock; other accounts are relayed as before.
  ModuleClient module(agent.ModuleSocket(), agent.Key());
  EXPECT_TRUE(HasAction(module.Check("ivan", "203.0.113.61"), "ZLK_BLOCKED"));
  cpanel.SetReply("auth_ok:1\nend\n");
  EXPECT_EQ(FtpAuth(agent.FtpSocket(), FtpAuthMessage("judy", "secret", "203.0.113.60")), "auth_ok:1\nend\n");
  EXPECT_EQ(cpanel.Connections(), 3);
  EXPECT_EQ(syslog.Records().size(), 1u);

  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.WaitExit(), 0);
}

TEST(FtpE2E, RelayIsNotServedWithoutAnOutTimeout) {
  AgentProcess agent;
  agent.Set("cpanel_ftp_auth_out_timeout", "0");
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  // The socket is obtained but nobody accepts: a message gets no reply.
  EXPECT_EQ(
      FtpAuth(agent.FtpSocket(), FtpAuthMessage("kim", "pw", "203.0.113.70"), std::chrono::milliseconds(300)),
      std::nullopt);
  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.WaitExit(), 0);
}

}  // namespace
}  // namespace zlk::e2e
