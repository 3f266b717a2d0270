// Blocklist checks against a real DNS server (nsd) serving a test zone on loopback.
#include <gtest/gtest.h>

#include "rbl/lookup.hpp"
#include "rbl/lookup_error.hpp"
#include "rbl/test_dns_peer.hpp"

namespace zlk::rbl {
namespace {

using namespace std::chrono_literals;

std::string testZone() {
  std::string z =
      "$ORIGIN bl.test.\n"
      "$TTL 3600\n"
      "@ IN SOA ns.bl.test. hostmaster.bl.test. 1 3600 600 86400 900\n"
      "@ IN NS ns.bl.test.\n"
      "ns IN A 127.0.0.1\n"
      "10.2.0.192 300 IN A 127.0.0.2\n"
      "11.2.0.192 IN AAAA ::2\n"
      "12.2.0.192 IN CNAME target.bl.test.\n"
      "target IN TXT \"not an address\"\n"
      "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2 120 IN A 127.0.0.2\n";
  // Too many records for a 512-octet UDP reply: nsd sets the truncation bit.
  for (int i = 1; i <= 40; ++i) z += "13.2.0.192 60 IN A 127.0.1." + std::to_string(i) + "\n";
  return z;
}

class NsdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nsd_ = new testing::NsdServer("bl.test", testZone()); }
  static void TearDownTestSuite() {
    delete nsd_;
    nsd_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(nsd_->Ready()) << "nsd did not start:\n" << nsd_->Log(); }
  static testing::NsdServer* nsd_;
};
testing::NsdServer* NsdTest::nsd_ = nullptr;

TEST_F(NsdTest, Answers) {
  struct Case {
    std::string name;
    std::string ip;
    bool listed;
    std::chrono::seconds ttl;
    bool notFound;
  };
  std::vector<Case> cases = {
      {"listed by A", "192.0.2.10", true, 300s, false},
      {"listed by AAAA only", "192.0.2.11", true, 3600s, false},
      {"listed IPv6", "2001:db8::1", true, 120s, false},
      {"truncated over UDP, complete over TCP", "192.0.2.13", true, 60s, false},
      {"not listed: SOA MINIMUM caps the TTL", "192.0.2.99", false, 900s, true},
      {"CNAME only", "192.0.2.12", false, 900s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = checkRBLWithTTL(nsd_->Addr(), {"bl.test"}, c.ip, 2s);
    EXPECT_EQ(out.listed, c.listed);
    EXPECT_EQ(out.ttl, c.ttl);
    if (!c.notFound) {
      EXPECT_FALSE(out.err) << out.err->Message();
      continue;
    }
    ASSERT_TRUE(out.err);
    EXPECT_TRUE(out.err->Message().ends_with(" on " + nsd_->Addr() + ": no such host")) << out.err->Message();
    ASSERT_NE(out.err->As<LookupError>(), nullptr);
    EXPECT_TRUE(out.err->As<LookupError>()->notFound);
  }
}

TEST_F(NsdTest, ZoneOutsideTheServerIsAnError) {
  // nsd refuses names it is not authoritative for.
  auto out = checkRBLWithTTL(nsd_->Addr(), {"other.test", "bl.test"}, "192.0.2.10", 2s);
  EXPECT_TRUE(out.listed);
  out = checkRBLWithTTL(nsd_->Addr(), {"bl.test", "other.test"}, "192.0.2.99", 2s);
  EXPECT_FALSE(out.listed);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->Message(), "lookup 99.2.0.192.other.test. on " + nsd_->Addr() + ": server misbehaving");
  EXPECT_EQ(out.ttl, 0s);
}

}  // namespace
}  // namespace zlk::rbl
