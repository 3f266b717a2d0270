// End-to-end harness: the built agent as a child process and the peers it talks to.
//
//   AgentProcess   (agent_process.hpp) configuration in a temporary directory, start,
//                  signals, exit status, log, /proc figures; private file-system view
//   ModuleClient   (module_client.hpp) signed "check"/"failed"/"success" requests;
//   ModuleSession  the same on one connection kept open
//   FtpAuth        (ftp_client.hpp) cPanel's FTP daemon: one auth message, its reply
//   CPanelPeer     cPanel's authentication socket: scripted reply, hang, close
//   IPListPeer     (testing/iplist_peer.hpp) the IP-list service: categories per address,
//                  service error, hang, garbage
//   StatsPeer      (testing/http_server.hpp) the statistics service: records requests,
//                  answers a status or holds its answer; StatsPeerForAgent() serves the
//                  build's address
//   SyslogPeer     the local syslog service: a datagram socket keeping every record;
//                  AgentProcess::UseSyslog(path) makes it the agent's /dev/log
//   NsdServer      a real nsd serving a zone on 127.0.0.1 (RBL_nameserver = Addr())
//
// A typical test:
//   AgentProcess agent;
//   agent.Set("USER_LOCK_ATTEMPTS", "3");
//   ASSERT_TRUE(agent.Start());
//   ModuleClient module(agent.ModuleSocket(), agent.Key());
//   EXPECT_TRUE(HasAction(module.Check("alice", "203.0.113.7"), "ZLK_OK"));
//   agent.Signal(SIGTERM);
//   EXPECT_EQ(agent.WaitExit(), 0);
#pragma once

#include "harness/agent_process.hpp"
#include "harness/ftp_client.hpp"
#include "harness/module_client.hpp"
#include "harness/stats_peer.hpp"
#include "module/test_peers.hpp"
#include "rbl/test_dns_peer.hpp"
#include "testing/iplist_peer.hpp"
#include "testing/syslog_peer.hpp"

namespace zlk::e2e {

using CPanelPeer = module::testpeers::CPanelPeer;
using IPListPeer = testing::IPListPeer;
using SyslogPeer = testing::SyslogPeer;
using NsdServer = rbl::testing::NsdServer;

}  // namespace zlk::e2e
