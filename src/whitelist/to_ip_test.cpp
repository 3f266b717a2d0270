/*
 * Checks that ToIP gives one canonical text per address and asks the resolver only for other
 * hosts. Two tests install a resolver of their own through ScopedResolver, and one also a fake
 * clock, so neither needs real DNS or real waiting. The last asks the system resolver directly,
 * with texts that need no network.
 */
#include "whitelist/to_ip.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "platform/bounded_lookup.hpp"
#include "platform/resolver.hpp"
#include "testing/fake_clock.hpp"
#include "testing/silent_resolver.hpp"

namespace zlk::whitelist {
namespace {

// Answers from a table and records what was asked.
class TableResolver : public platform::Resolver {
 public:
  std::map<std::string, std::vector<std::string>> answers;
  std::vector<std::string> asked;
  Result<std::vector<std::string>> LookupHost(const std::string& host) override {
    asked.push_back(host);
    auto it = answers.find(host);
    if (it == answers.end()) return Fail(Error("lookup " + host + ": no such host"));
    return it->second;
  }
};

TEST(ToIPTest, AddressesUnchangedNamesResolved) {
  TableResolver resolver;
  // Only the first answer counts: the IPv6 address is expected although an IPv4 one follows.
  resolver.answers["mail.example"] = {"2001:db8::5", "192.0.2.5"};
  resolver.answers["mapped.example"] = {"::ffff:192.0.2.9"};
  // A lookup that succeeds with no address, unlike unknown.example, which fails; both must give
  // the empty text.
  resolver.answers["empty.example"] = {};
  platform::ScopedResolver scoped(resolver);
  struct Case {
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"192.0.2.1", "192.0.2.1"},
      {"2001:DB8::1", "2001:db8::1"},  // one text per address
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"fe80::1%eth0", "fe80::1"},
      {"mail.example", "2001:db8::5"},
      {"mapped.example", "192.0.2.9"},
      {"empty.example", ""},
      {"unknown.example", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ToIP(c.host, CurrentClock().Now() + std::chrono::seconds(5)), c.want) << c.host;
  // Four lookups for ten cases: the empty host and the address texts never reach the resolver.
  EXPECT_EQ(resolver.asked,
            (std::vector<std::string>{"mail.example", "mapped.example", "empty.example", "unknown.example"}));
}

// A resolver that never answers costs the request its time limit, no more: the host then
// counts as unknown.
TEST(ToIPTest, SilentResolverGivesUpAtTheDeadline) {
  FakeClock clock;
  ScopedClock scopedClock(clock);
  testing::SilentResolver silent;
  platform::ScopedResolver scoped(silent);
  auto ip = std::async(std::launch::async,
                       [&] { return ToIP("mail.example", clock.Now() + std::chrono::seconds(5)); });
  // Advancing before ToIP waits could let it compute its deadline from the moved clock: at 5 s it
  // would wait for 10 s, and get() would block.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(ip.get(), "");
  // ToIP has given up, but its lookup still blocks inside `silent`; it must finish before `silent`
  // is destroyed.
  silent.Release();
  platform::WaitLookupsIdleForTest();
}

TEST(ToIPTest, SystemResolver) {
  // Only texts the system answers without the network: the hosts file and numbers.
  platform::Resolver& sys = platform::SystemResolver();
  auto local = sys.LookupHost("localhost");
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  ASSERT_FALSE(local->empty());
  EXPECT_TRUE(local->front() == "127.0.0.1" || local->front() == "::1") << local->front();

  auto mapped = sys.LookupHost("::FFFF:127.0.0.1");
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->front(), "127.0.0.1");
  auto v6 = sys.LookupHost("2001:DB8:0:0::1");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->front(), "2001:db8::1");

  // Texts that getaddrinfo would take for other addresses are unknown hosts.
  for (const char* host : {"127.1", "0x7f.0.0.1", "017.0.0.1", "2130706433", "127.0.0.1 x", "local host"}) {
    auto r = sys.LookupHost(host);
    EXPECT_FALSE(r.has_value()) << host;
  }
  // The explicit 15 (9 + 1 + 5 bytes) keeps the NUL and its tail; cut at the NUL, the name would
  // be plain "localhost", which resolves.
  EXPECT_FALSE(sys.LookupHost(std::string("localhost\0.evil", 15)).has_value());
  EXPECT_EQ(ToIP("127.1", CurrentClock().Now() + std::chrono::seconds(5)), "");
}

}  // namespace
}  // namespace zlk::whitelist
