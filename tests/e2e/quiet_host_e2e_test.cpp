// A host without the product (no account document) stays quiet: with the packaged "auto"
// keys the agent logs no error line through start, logins and stop, and contacts none of
// the product's peers. With the document in place the same configuration talks to each
// of them, which also shows that the stand-ins count what reaches them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "harness/harness.hpp"
#include "zlk/settings.hpp"

namespace zlk::e2e {
namespace {

// The blocklist name server's port in the statistics peer's network: counts datagrams.
class DatagramCounter {
 public:
  DatagramCounter(int netnsFd, int port) {
    std::thread([&] {
      if (setns(netnsFd, CLONE_NEWNET) != 0) return;
      fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd_);
        fd_ = -1;
      }
    }).join();
  }
  ~DatagramCounter() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  // Datagrams that arrived so far.
  int Count() {
    char buf[1500];
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && recv(fd_, buf, sizeof buf, 0) >= 0) ++count_;
    return count_;
  }

 private:
  int fd_ = -1;
  int count_ = 0;
};

int errorLines(const std::string& text) {
  int n = 0;
  for (size_t at = text.find(" level=error "); at != std::string::npos;
       at = text.find(" level=error ", at + 1)) {
    ++n;
  }
  return n;
}

TEST(QuietHostE2E, WithoutTheProductNothingIsSentAndNoErrorLogged) {
  if (!AgentProcess::Private()) GTEST_SKIP() << "needs private namespaces (root)";
  for (bool product : {false, true}) {
    SCOPED_TRACE(product ? "with the product" : "without the product");
    auto http = StatsPeerForAgent();  // statistics, error reports and the own-address service
    ASSERT_TRUE(http->Ok());
    DatagramCounter dns(http->NetnsFd(), 9);
    ASSERT_TRUE(dns.Ok());
    AgentProcess agent;
    agent.UseNetwork(http->NetnsFd());
    IPListPeer iplist(agent.IPListSocket());
    CPanelPeer cpanel(agent.CPanelSocket());
    // A Debian host has /dev/log (the journal's); the private view has only what the test gives.
    testing::SyslogPeer syslog(agent.File("syslog.sock"));
    agent.UseSyslog(agent.File("syslog.sock"));
    for (const char* key : {"sentry", "send_stats", "rbl", "ip_list_service"}) agent.Set(key, "auto");
    agent.Set("RBL_timeout", "1");
    agent.Set("RBL_nameserver", "127.0.0.1:9");
    const std::string doc = std::filesystem::path(settings::kAccountDoc).filename().string();
    if (product) agent.Dir().Write("root/" + doc, R"({"id":"srv-quiet"})");

    ASSERT_TRUE(agent.Start()) << agent.Stderr();
    ModuleClient module(agent.ModuleSocket(), agent.Key());
    EXPECT_TRUE(HasAction(module.Check("wendy", "203.0.113.120"), "ZLK_OK"));
    EXPECT_EQ(module.Failed("wendy", "203.0.113.120", {"w1"}), "");
    EXPECT_EQ(module.Success("wendy", "203.0.113.121"), "");
    EXPECT_EQ(FtpAuth(agent.FtpSocket(), FtpAuthMessage("wendy", "pw", "203.0.113.122")), "auth_ok:1\nend\n");
    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_EQ(agent.WaitExit(), 0);

    if (!product) {
      EXPECT_EQ(errorLines(agent.Log()), 0) << agent.Log();
      EXPECT_EQ(errorLines(agent.Stderr()), 0) << agent.Stderr();
      EXPECT_EQ(http->Contacts(), 0u);
      EXPECT_EQ(iplist.Connections(), 0);
      EXPECT_EQ(dns.Count(), 0);
    } else {
      EXPECT_GE(http->Contacts(), 2u) << "the own-address lookup and the statistics";
      EXPECT_EQ(http->Count(), 2u) << "both batches uploaded at the stop";
      EXPECT_EQ(iplist.Connections(), 2) << "the check and the FTP login";
      EXPECT_GT(dns.Count(), 0);
    }
  }
}

}  // namespace
}  // namespace zlk::e2e
