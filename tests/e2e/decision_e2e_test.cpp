// Login decisions of the running agent as the PAM module sees them: locks of an account,
// an IP and a pair set by failed requests, successes that clear and auto-whitelist, the
// IP-list service's white addresses and a DNS blocklist served by a real nsd.
#include <gtest/gtest.h>
#include <signal.h>

#include "harness/harness.hpp"

namespace zlk::e2e {
namespace {

std::string blocked(const std::string& message) {
  return "{\"action\":\"ZLK_BLOCKED\",\"message\":\"" + message + "\"}";
}

TEST(DecisionE2E, FailedRequestsLockAccountIPAndPairAndSuccessesClearAndWhitelist) {
  AgentProcess agent;
  agent.Set("USER_LOCK_ATTEMPTS", "3");
  agent.Set("IP_LOCK_ATTEMPTS", "3");
  agent.Set("USER_IP_LOCK_ATTEMPTS", "2");
  agent.Dir().Write("users.txt", "wally\n");
  agent.Dir().Write("user_ip.txt", "xena 192.0.2.0/24\n");
  ASSERT_TRUE(agent.Start()) << agent.Stderr() << agent.Log();
  ModuleClient module(agent.ModuleSocket(), agent.Key());
  const std::string ok = "{\"action\":\"ZLK_OK\",\"message\":\"\"}";
  EXPECT_EQ(module.Check("alice", "203.0.113.9"), ok);

  // The account: one failure from each of three addresses (no IP or pair reaches its limit).
  for (const char* ip : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) {
    EXPECT_EQ(module.Failed("alice", ip, {std::string("pw-") + ip}), "");
  }
  EXPECT_EQ(module.Check("alice", "203.0.113.9"),
            blocked("[ZLK_UL] The account alice has been temporarily locked by Zelkora PAM(203.0.113.9)"));

  // The IP: three accounts failing once each from one address (each its own password).
  for (const char* user : {"u1", "u2", "u3"}) EXPECT_EQ(module.Failed(user, "198.51.100.20", {user}), "");
  EXPECT_EQ(module.Check("zed", "198.51.100.20"),
            blocked("[ZLK_IPL] The IP 198.51.100.20 has been locked by Zelkora PAM"));

  // The pair: two distinct failures; the same identifier again counts once.
  for (const char* h : {"h1", "h1", "h2"}) EXPECT_EQ(module.Failed("carol", "192.0.2.30", {h}), "");
  EXPECT_EQ(module.Check("carol", "192.0.2.30"),
            blocked("[ZLK_IPUL] The account carol has been locked for the attacker IP 192.0.2.30"));
  EXPECT_EQ(module.Check("carol", "192.0.2.31"), ok);
  EXPECT_EQ(module.Check("dave", "192.0.2.30"), ok);

  // Whitelisted: the account in users.txt, the pair in user_ip.txt.
  for (const char* ip : {"203.0.113.11", "203.0.113.12", "203.0.113.13"}) {
    EXPECT_EQ(module.Failed("wally", ip, {ip}), "");
  }
  EXPECT_EQ(module.Check("wally", "203.0.113.14"), ok);
  for (const char* h : {"x1", "x2"}) EXPECT_EQ(module.Failed("xena", "192.0.2.40", {h}), "");
  EXPECT_EQ(module.Check("xena", "192.0.2.40"), ok);

  // A success clears the account everywhere, and its pair is exempt from then on.
  EXPECT_EQ(module.Success("alice", "203.0.113.9"), "");
  EXPECT_EQ(module.Check("alice", "203.0.113.50"), ok);
  // A pair that logged in is exempt even from a locked IP; the IP stays locked for others.
  EXPECT_EQ(module.Success("erin", "198.51.100.20"), "");
  EXPECT_EQ(module.Check("erin", "198.51.100.20"), ok);
  EXPECT_EQ(module.Check("zed", "198.51.100.20"),
            blocked("[ZLK_IPL] The IP 198.51.100.20 has been locked by Zelkora PAM"));
  for (const char* h : {"e1", "e2", "e3"}) EXPECT_EQ(module.Failed("erin", "198.51.100.20", {h}), "");
  EXPECT_EQ(module.Check("erin", "198.51.100.20"), ok);

  // Several requests on one connection, each answered in turn.
  ModuleSession session(module);
  ASSERT_TRUE(session.Connected());
  ASSERT_TRUE(session.Send(module.Make("check", "zed", "198.51.100.20")));
  EXPECT_TRUE(HasAction(session.Read(), "ZLK_BLOCKED"));
  ASSERT_TRUE(session.Send(module.Make("check", "bob", "192.0.2.99")));
  EXPECT_TRUE(HasAction(session.Read(), "ZLK_OK"));

  // A request signed with another key is not answered with an okay.
  ModuleClient stranger(agent.ModuleSocket(), "not-the-key");
  EXPECT_FALSE(HasAction(stranger.Check("bob", "192.0.2.99"), "ZLK_OK"));

  // Many short connections leave no descriptors and no threads behind.
  ProcessStats before = agent.Stats();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(HasAction(module.Check("bob", "192.0.2.99"), "ZLK_OK"));
  ProcessStats after = agent.Stats();
  EXPECT_LE(after.fds, before.fds + 4) << before.fds;
  EXPECT_LE(after.threads, before.threads + 8) << before.threads;

  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.WaitExit(), 0);
}

// A member the request does not know is skipped whatever it holds: the signed request
// around it is answered, and counted, as without it.
TEST(DecisionE2E, UnknownMembersOfAnyValueLeaveTheRequestReadable) {
  AgentProcess agent;
  agent.Set("USER_LOCK_ATTEMPTS", "2");
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  ModuleClient module(agent.ModuleSocket(), agent.Key());
  // The member goes first, so the signed members follow it unchanged.
  auto withMember = [](const module::Request& r, const std::string& member) {
    return "{" + member + "," + r.MarshalJSON().substr(1);
  };
  const std::pair<const char*, std::string> members[] = {
      {"integer beyond 64 bits", R"("x":18446744073709551616)"},
      {"number beyond double range", R"("x":-1e400)"},
      {"invalid UTF-8", "\"x\":\"\xff\xc0\""},
      {"lone surrogate", R"("x":["\udc00",{"\ud800":1}])"},
  };
  for (const auto& [name, member] : members) {
    EXPECT_TRUE(
        HasAction(module.SendRaw(withMember(module.Make("check", "olga", "192.0.2.50"), member)), "ZLK_OK"))
        << name;
  }
  for (const char* h : {"p1", "p2"}) {
    EXPECT_EQ(module.SendRaw(withMember(module.Make("failed", "olga", "192.0.2.50", {h}), members[1].second)),
              "");
  }
  EXPECT_TRUE(HasAction(module.Check("olga", "192.0.2.51"), "ZLK_BLOCKED"));
  EXPECT_EQ(agent.CountLog("parse request"), 0) << agent.Log();

  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.WaitExit(), 0);
}

TEST(DecisionE2E, WhiteAddressOfTheIPListServiceIsLetThrough) {
  if (!AgentProcess::Private()) GTEST_SKIP() << "needs a private mount namespace (root)";
  AgentProcess agent;
  agent.Set("IP_LOCK_ATTEMPTS", "2");
  IPListPeer iplist(agent.IPListSocket());
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  ModuleClient module(agent.ModuleSocket(), agent.Key());

  for (const char* user : {"u1", "u2"}) EXPECT_EQ(module.Failed(user, "192.0.2.77", {user}), "");
  iplist.SetCategory("192.0.2.77", IPListPeer::kGray);
  EXPECT_TRUE(HasAction(module.Check("mia", "192.0.2.77"), "ZLK_BLOCKED"));
  iplist.SetCategory("192.0.2.77", IPListPeer::kWhite);
  EXPECT_TRUE(HasAction(module.Check("mia", "192.0.2.77"), "ZLK_OK"));
  auto asked = iplist.Requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], "192.0.2.77");

  // A service that answers garbage is an error: the agent goes on with its own checks.
  iplist.SetMode(IPListPeer::Mode::kGarbage);
  EXPECT_TRUE(HasAction(module.Check("mia", "192.0.2.77"), "ZLK_BLOCKED"));
  EXPECT_TRUE(agent.WaitForLog("failed to query zido"));

  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.WaitExit(), 0);
}

TEST(DecisionE2E, AddressOnTheDnsBlocklistIsBlocked) {
  NsdServer nsd("bl.e2e.test",
                "$ORIGIN bl.e2e.test.\n$TTL 300\n"
                "@ IN SOA ns.bl.e2e.test. hostmaster.bl.e2e.test. 1 3600 600 86400 300\n"
                "@ IN NS ns.bl.e2e.test.\nns IN A 127.0.0.1\n"
                "10.2.0.192 IN A 127.0.0.2\n");
  ASSERT_TRUE(nsd.Ready()) << nsd.Log();
  AgentProcess agent;
  agent.Set("rbl", "bl.e2e.test");
  agent.Set("RBL_nameserver", nsd.Addr());
  agent.Set("RBL_timeout", "5");
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  ModuleClient module(agent.ModuleSocket(), agent.Key());

  EXPECT_EQ(module.Check("nina", "192.0.2.10"),
            blocked("[ZLK_RBL] The IP 192.0.2.10 has been locked due to Zelkora RBL"));
  EXPECT_TRUE(HasAction(module.Check("nina", "192.0.2.11"), "ZLK_OK"));
  // Answered from the cache the second time, with the same verdict.
  EXPECT_TRUE(HasAction(module.Check("omar", "192.0.2.10"), "ZLK_BLOCKED"));

  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.WaitExit(), 0);
}

}  // namespace
}  // namespace zlk::e2e
