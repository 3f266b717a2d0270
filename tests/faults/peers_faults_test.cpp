// The outside peers of the login path, each missing, hanging or answering garbage: the
// IP-list service, the DNS blocklist server, cPanel's authentication socket and the
// statistics service. Logins are still decided (by what the agent itself knows) and no
// answer waits longer than the limit of the peer that failed, plus slack for a busy
// machine; timings are only ever bounded from above.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fault_support.hpp"
#include "harness/harness.hpp"
#include "testing/unix_peer.hpp"

namespace zlk::faults {
namespace {

using namespace std::chrono_literals;
using e2e::AgentProcess;
using e2e::HasAction;
using e2e::ModuleClient;

constexpr long long kSlackMs = 5000;

// Locks `user` by one failed attempt (no IP: neither IP-list nor blocklist is asked).
void lockUser(const ModuleClient& module, const std::string& user) {
  ASSERT_EQ(module.Send(module.Make("failed", user, "", {"fp-" + user})), "");
}

// A "check" answered with `action` (and `tag` in the message, if given) within `limitMs`
// plus slack.
void expectCheck(const ModuleClient& module, const std::string& user, const std::string& ip,
                 const std::string& action, const std::string& tag, long long limitMs) {
  const auto start = Clock::now();
  auto reply = module.Send(module.Make("check", user, ip), 30s);
  const long long took = ElapsedMs(start);
  EXPECT_TRUE(HasAction(reply, action)) << user << "@" << ip << ": " << reply.value_or("(none)");
  if (!tag.empty() && reply) {
    EXPECT_NE(reply->find(tag), std::string::npos) << *reply;
  }
  EXPECT_LT(took, limitMs + kSlackMs) << user << "@" << ip;
}

void lockOnFirstFailure(AgentProcess& agent) {
  agent.Set("USER_LOCK_ATTEMPTS", "1");
  agent.Set("IP_LOCK_ATTEMPTS", "0");
  agent.Set("USER_IP_LOCK_ATTEMPTS", "0");
}

TEST(PeerFaults, IPListServiceMissingHangingOrGarbledNeverInventsAWhiteListing) {
  if (!AgentProcess::Private())
    GTEST_SKIP() << "the IP-list socket is a fixed path: needs a private mount view";
  using Mode = e2e::IPListPeer::Mode;
  struct Case {
    const char* name;
    std::optional<Mode> mode;  // none: no service at all
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt},
      {"hanging", Mode::kHang},
      {"garbage", Mode::kGarbage},
      {"service error", Mode::kServiceError},
  };
  // The client's own limits: one second to connect, one more for the exchange.
  constexpr long long kLimitMs = 2000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess agent;
    lockOnFirstFailure(agent);
    std::unique_ptr<e2e::IPListPeer> peer;
    if (c.mode) {
      peer = std::make_unique<e2e::IPListPeer>(agent.IPListSocket());
      peer->SetCategory("192.0.2.60", e2e::IPListPeer::kWhite);
      peer->SetMode(*c.mode);
    }
    ASSERT_TRUE(agent.Start()) << agent.Stderr();
    ModuleClient module(agent.ModuleSocket(), agent.Key());
    lockUser(module, "locked");
    expectCheck(module, "locked", "192.0.2.60", "ZLK_BLOCKED", "[ZLK_UL]", kLimitMs);
    expectCheck(module, "free", "192.0.2.61", "ZLK_OK", "", kLimitMs);
    EXPECT_EQ(agent.CountLog("failed to query zido:"), 2) << agent.Log();
    if (c.mode) {
      EXPECT_EQ(peer->Requests().size(), 2u);
    }
  }
}

TEST(PeerFaults, BlocklistServerMissingHangingOrGarbledLeavesTheDecisionToTheLocks) {
  using rbl::testing::Action;
  using rbl::testing::DnsQuery;
  using rbl::testing::ScriptedDnsServer;
  struct Case {
    const char* name;
    std::function<Action(const DnsQuery&)> script;  // none: no server at all
  };
  const std::vector<Case> cases = {
      {"missing", nullptr},
      {"hanging",
       [](const DnsQuery&) {
         return Action{std::nullopt, 0ms};
       }},
      {"garbage",
       [](const DnsQuery& q) {
         // The query's ID, a reply header claiming records, then bytes that are none.
         std::vector<uint8_t> junk(q.wire.begin(), q.wire.begin() + 2);
         for (uint8_t b :
              {0x81, 0x80, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0xde, 0xad, 0xbe, 0xef})
           junk.push_back(b);
         return Action{junk, 0ms};
       }},
      {"late",
       [](const DnsQuery& q) {
         // A listing that would block, arriving after the check's deadline.
         rbl::testing::ReplySpec listed;
         listed.answer = {q.name + " 300 IN A 127.0.0.2"};
         return Action{rbl::testing::BuildReply(q, listed), 3000ms};
       }},
  };
  // The whole check is bounded by RBL_timeout (one second), across all zones.
  constexpr long long kLimitMs = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ScriptedDnsServer> dns;
    std::string server = "127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort(SOCK_DGRAM));
    if (c.script) {
      dns = std::make_unique<ScriptedDnsServer>(c.script);
      server = dns->Addr();
    }
    AgentProcess agent;
    lockOnFirstFailure(agent);
    agent.Set("RBL_timeout", "1");
    agent.Set("RBL_nameserver", server);
    agent.Set("rbl", "bl.faults.test, bl2.faults.test");
    ASSERT_TRUE(agent.Start()) << agent.Stderr();
    ModuleClient module(agent.ModuleSocket(), agent.Key());
    lockUser(module, "locked");
    expectCheck(module, "locked", "192.0.2.70", "ZLK_BLOCKED", "[ZLK_UL]", kLimitMs);
    expectCheck(module, "free", "192.0.2.71", "ZLK_OK", "", kLimitMs);
    if (dns) {
      EXPECT_FALSE(dns->Queries().empty()) << "the blocklist was never asked";
    }
    EXPECT_FALSE(agent.WaitExit(0ms).has_value()) << agent.Stderr();
  }
}

TEST(PeerFaults, CPanelSocketMissingHangingOrGarbledNeverHoldsTheFtpDaemon) {
  using Mode = module::testpeers::CPanelPeer::Mode;
  struct Case {
    const char* name;
    std::optional<Mode> mode;  // none: no socket
    std::string reply;
    std::string wantReply;  // what the FTP daemon gets ("" for a close without reply)
    std::string wantLog;
  };
  const std::string garbled = "auth_ok:maybe\x01\xff\nend\n";
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "", "", "CPanel auth ftpd connect:"},
      {"hanging", Mode::kHang, "", "", "CPanel auth ftpd read:"},
      {"closing", Mode::kClose, "", "", "CPanel auth ftpd read:"},
      {"garbage without end", Mode::kReply, std::string("\x00\x13garbage\xff", 10), "",
       "CPanel auth ftpd read:"},
      {"garbled verdict", Mode::kReply, garbled, garbled, "CPanel auth ftpd: bad auth response"},
  };
  // cpanel_ftp_auth_out_timeout bounds the connect and the whole exchange.
  constexpr long long kLimitMs = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess agent;
    lockOnFirstFailure(agent);
    agent.Set("cpanel_ftp_auth_out_timeout", "1");
    std::unique_ptr<module::testpeers::CPanelPeer> cpanel;
    if (c.mode) {
      cpanel = std::make_unique<module::testpeers::CPanelPeer>(agent.CPanelSocket());
      cpanel->SetMode(*c.mode);
      cpanel->SetReply(c.reply);
    }
    ASSERT_TRUE(agent.Start()) << agent.Stderr();
    const auto start = Clock::now();
    auto reply = e2e::FtpAuth(agent.FtpSocket(), e2e::FtpAuthMessage("carol", "pw", "192.0.2.80"), 30s);
    EXPECT_LT(ElapsedMs(start), kLimitMs + kSlackMs);
    EXPECT_EQ(reply, c.wantReply);
    EXPECT_TRUE(agent.WaitForLog(c.wantLog, 1, 10s)) << agent.Log();
    // Nothing was recorded against the account: a later check finds no lock.
    ModuleClient module(agent.ModuleSocket(), agent.Key());
    expectCheck(module, "carol", "", "ZLK_OK", "", 0);
  }
}

TEST(PeerFaults, StatisticsServiceMissingHangingOrFailingDelaysLoginsAtMostByItsLimit) {
  enum class Kind { kMissing, kFailing, kHanging };
  struct Case {
    const char* name;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"missing", Kind::kMissing},
      {"failing", Kind::kFailing},
      {"hanging", Kind::kHanging},
  };
  // A hand-over waits for the upload in flight, which the upload client ends after 10 s.
  constexpr long long kUploadLimitMs = 10000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<EmptyNetwork> empty;
    std::unique_ptr<e2e::StatsPeer> stats;
    AgentProcess agent;
    if (c.kind == Kind::kMissing) {
      empty = std::make_unique<EmptyNetwork>();
      if (!empty->Valid()) GTEST_SKIP() << "network namespaces are not available";
      agent.UseNetwork(empty->Fd());
    } else {
      stats = e2e::StatsPeerForAgent();
      if (!stats || !stats->Ok()) GTEST_SKIP() << "cannot serve the statistics address in a namespace";
      agent.UseNetwork(stats->NetnsFd());
      if (c.kind == Kind::kFailing) stats->Reply(500, "ok");
      if (c.kind == Kind::kHanging) stats->Hold();
    }
    agent.Set("send_stats", "true");
    // Every second failure closes its batch, so uploads start at once.
    agent.Set("send_stats_unsuccess_agg_time", "0");
    ASSERT_TRUE(agent.Start()) << agent.Stderr();
    ModuleClient module(agent.ModuleSocket(), agent.Key());
    // Four failures: the second hands a batch over, the fourth hands the next one over
    // while the first may still be in flight.
    for (int i = 0; i < 4; ++i) {
      const auto start = Clock::now();
      auto reply = module.Send(module.Make("failed", "dave", "192.0.2.90", {"fp" + std::to_string(i)}), 40s);
      EXPECT_EQ(reply, "") << "failure " << i;
      EXPECT_LT(ElapsedMs(start), kUploadLimitMs + kSlackMs) << "failure " << i;
    }
    const auto start = Clock::now();
    auto reply = module.Send(module.Make("check", "erin", "192.0.2.91"), 30s);
    EXPECT_TRUE(HasAction(reply, "ZLK_OK"));
    EXPECT_LT(ElapsedMs(start), kSlackMs);
    EXPECT_TRUE(agent.WaitForLog("records error:", 1, 30s)) << agent.Log();
    if (stats) stats->Release();
    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_EQ(agent.WaitExit(40s), 0) << agent.Stderr();
  }
}

}  // namespace
}  // namespace zlk::faults
