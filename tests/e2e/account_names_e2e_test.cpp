// Account names shaped like another subject's store key (an IP address, an account/IP pair,
// an auto-whitelist mark) sent as failed logins through the module socket and through the
// FTP socket: they lock only themselves, never the subject whose key they imitate.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "harness/harness.hpp"

namespace zlk::e2e {
namespace {

constexpr const char* kRefused = "auth_ok:-1\nend\n";
constexpr const char* kCPanelNo = "auth_ok:0\nend\n";

enum class Socket { kModule, kFtp };

// One socket as the attacker and the victim see it: a failed login, and whether a login
// is refused by the agent.
struct Door {
  Socket socket;
  const ModuleClient& module;
  const AgentProcess& agent;
  int sent = 0;

  void Fail(const std::string& user, const std::string& ip) {
    const std::string guess = "guess-" + std::to_string(++sent);
    if (socket == Socket::kModule) {
      EXPECT_EQ(module.Failed(user, ip, {guess}), "") << user;
    } else {
      EXPECT_EQ(FtpAuth(agent.FtpSocket(), FtpAuthMessage(user, guess, ip)), kCPanelNo) << user;
    }
  }
  bool Refused(const std::string& user, const std::string& ip) const {
    if (socket == Socket::kModule) return HasAction(module.Check(user, ip), "ZLK_BLOCKED");
    auto reply = FtpAuth(agent.FtpSocket(), FtpAuthMessage(user, "another-guess", ip));
    EXPECT_TRUE(reply.has_value());
    return reply == kRefused;
  }
};

TEST(AccountNamesE2E, NamesShapedLikeOtherKeysLockOnlyThemselves) {
  AgentProcess agent;
  agent.Set("USER_LOCK_ATTEMPTS", "3");
  agent.Set("USER_IP_LOCK_ATTEMPTS", "3");
  agent.Set("IP_LOCK_ATTEMPTS", "10");  // the attacker's own address never locks here
  CPanelPeer cpanel(agent.CPanelSocket());
  cpanel.SetReply(kCPanelNo);
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  ModuleClient module(agent.ModuleSocket(), agent.Key());

  struct Case {
    const char* name;
    Socket socket;
    // The attacker's account name, from the attacker's address and the target.
    std::function<std::string(const std::string& attacker, const std::string& target)> account;
    // The subject the name imitates: a login of this account from this address must keep
    // the verdict it had before the attack.
    bool targetIsIP;
  };
  auto ipName = [](const std::string&, const std::string& target) { return target; };
  auto autowhitelistByAccount = [](const std::string& attacker, const std::string& target) {
    return attacker + "/" + target + "|SUCCESS";
  };
  auto autowhitelistByPair = [](const std::string&, const std::string& target) {
    return target + "|SUCCESS";
  };
  const Case cases[] = {
      {"IP-shaped name, module", Socket::kModule, ipName, true},
      {"IP-shaped name, FTP", Socket::kFtp, ipName, true},
      {"auto-whitelist key as account, module", Socket::kModule, autowhitelistByAccount, false},
      {"auto-whitelist key as account, FTP", Socket::kFtp, autowhitelistByAccount, false},
      {"auto-whitelist key as pair, module", Socket::kModule, autowhitelistByPair, false},
      {"auto-whitelist key as pair, FTP", Socket::kFtp, autowhitelistByPair, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    Door door{c.socket, module, agent};
    const std::string attacker = "198.51.100." + std::to_string(n);
    std::string target;
    std::string victim;
    std::string victimIP;
    if (c.targetIsIP) {
      // A free address: nobody may lock it by naming an account after it.
      target = "192.0.2." + std::to_string(20 + n);
      victim = "bob" + std::to_string(n);
      victimIP = target;
      ASSERT_FALSE(door.Refused(victim, victimIP));
    } else {
      // A locked account: the attacker must not exempt himself from its lock.
      target = "victim" + std::to_string(n);
      for (int i = 1; i <= 3; ++i) door.Fail(target, "203.0.113." + std::to_string(10 * n + i));
      victim = target;
      victimIP = attacker;
      ASSERT_TRUE(door.Refused(victim, victimIP)) << "the target account is locked";
    }

    const std::string forged = c.account(attacker, target);
    for (int i = 0; i < 3; ++i) door.Fail(forged, attacker);

    EXPECT_TRUE(door.Refused(forged, attacker)) << "the failures count against the name itself";
    EXPECT_EQ(door.Refused(victim, victimIP), !c.targetIsIP) << forged;
  }

  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.WaitExit(), 0);
}

}  // namespace
}  // namespace zlk::e2e
