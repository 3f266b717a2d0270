/*
 * Checks address parsing, prefix parsing and set lookup with tables of texts and expected results,
 * printing the text of a case that fails. The later tests build on the parsers the earlier ones
 * check: expected addresses come from ParseIP and set entries from ParseCIDR or HostPrefix.
 * IPv4-mapped addresses appear in each test, as they must behave as plain IPv4 throughout.
 */
#include "whitelist/cidr.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zlk::whitelist {
namespace {

TEST(CidrTest, ParseIP) {
  struct Case {
    const char* text;
    bool ok;
    bool is4;
  };
  const Case cases[] = {
      {"192.0.2.1", true, true},
      {"0.0.0.0", true, true},
      {"255.255.255.255", true, true},
      {"::ffff:192.0.2.1", true, true},
      {"::FFFF:c000:0201", true, true},
      {"2001:db8::1", true, false},
      {"2001:DB8::1", true, false},
      {"::", true, false},
      {"::1", true, false},
      {"fe80::1%eth0", false, false},
      {"192.0.2.1%eth0", false, false},
      {"192.0.2.256", false, false},
      {"192.0.2", false, false},
      {"010.0.0.1", false, false},
      {"127.1", false, false},
      {" 192.0.2.1", false, false},
      {"192.0.2.1 ", false, false},
      {"1::2::3", false, false},
      {"", false, false},
      {"example.com", false, false},
  };
  for (const auto& c : cases) {
    auto a = ParseIP(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    if (a) {
      EXPECT_EQ(a->Is4(), c.is4) << c.text;
    }
  }
  // Both spellings must give equal values, not merely two addresses that count as IPv4.
  EXPECT_EQ(ParseIP("192.0.2.1"), ParseIP("::ffff:192.0.2.1"));
  // Length 10 takes in the NUL after the nine visible characters, which a const char* in the table
  // could not carry.
  EXPECT_FALSE(ParseIP(std::string("192.0.2.1\0", 10)).has_value());
}

TEST(CidrTest, ParseCIDR) {
  struct Case {
    const char* text;
    bool ok;
    const char* addr;  // expected network address
    int bits;
  };
  const Case cases[] = {
      {"10.0.0.0/8", true, "10.0.0.0", 8},
      {"10.1.2.3/8", true, "10.0.0.0", 8},
      {"192.0.2.77/32", true, "192.0.2.77", 32},
      {"0.0.0.0/0", true, "0.0.0.0", 0},
      {"2001:db8::/32", true, "2001:db8::", 32},
      {"2001:db8:ffff::1/48", true, "2001:db8:ffff::", 48},
      {"::/0", true, "::", 0},
      {"::ffff:10.1.2.3/104", true, "10.0.0.0", 8},
      {"::ffff:0:0/96", true, "0.0.0.0", 0},
      {"10.0.0.0/33", false, "", 0},
      {"2001:db8::/129", false, "", 0},
      {"10.0.0.0/-1", false, "", 0},
      {"10.0.0.0/", false, "", 0},
      {"10.0.0.0/8/9", false, "", 0},
      {"10.0.0.0/ 8", false, "", 0},
      {"10.0.0/8", false, "", 0},
      {"fe80::/10%eth0", false, "", 0},
      {"fe80::%eth0/10", false, "", 0},
      {"/8", false, "", 0},
  };
  for (const auto& c : cases) {
    auto p = ParseCIDR(c.text);
    // ASSERT stops the test here, because the lines below dereference p.
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    if (!p) continue;
    EXPECT_EQ(p->addr, ParseIP(c.addr).value()) << c.text;
    EXPECT_EQ(p->bits, c.bits) << c.text;
  }
}

TEST(CidrTest, PrefixSetContains) {
  PrefixSet set;
  for (const char* cidr : {"10.0.0.0/8", "198.51.100.0/24", "2001:db8::/48", "::ffff:203.0.113.0/120"}) {
    set.Insert(ParseCIDR(cidr).value());
  }
  for (const char* ip : {"192.0.2.1", "::ffff:192.0.2.2", "2001:db8:1::5"})
    set.Insert(HostPrefix(ParseIP(ip).value()));
  struct Case {
    const char* ip;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0", true},        {"10.255.255.255", true},
      {"11.0.0.0", false},       {"9.255.255.255", false},
      {"::ffff:10.1.2.3", true},  // mapped query, IPv4 entry
      {"198.51.100.200", true},  {"198.51.101.1", false},
      {"192.0.2.1", true},       {"::ffff:192.0.2.1", true},
      {"192.0.2.2", true},  // IPv4 query, mapped entry
      {"192.0.2.3", false},      {"203.0.113.9", true},
      {"2001:db8::1", true},     {"2001:db8:0:ffff::1", true},
      {"2001:db8:1::5", true},   {"2001:db8:1::6", false},
      {"2001:db9::", false},     {"::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set.Contains(ParseIP(c.ip).value()), c.in) << c.ip;

  // The families stay apart: ::/0 does not cover IPv4, 0.0.0.0/0 does not cover IPv6.
  PrefixSet all6, all4;
  // Length 0 marks the root of a trie as terminal, so either set would match every address if the
  // families shared one.
  all6.Insert(ParseCIDR("::/0").value());
  all4.Insert(ParseCIDR("0.0.0.0/0").value());
  EXPECT_TRUE(all6.Contains(ParseIP("2001:db8::1").value()));
  EXPECT_FALSE(all6.Contains(ParseIP("192.0.2.1").value()));
  EXPECT_TRUE(all4.Contains(ParseIP("192.0.2.1").value()));
  EXPECT_FALSE(all4.Contains(ParseIP("2001:db8::1").value()));
  EXPECT_FALSE(PrefixSet().Contains(ParseIP("192.0.2.1").value()));

  // A longer prefix under a shorter one, in either order.
  PrefixSet nested;
  nested.Insert(ParseCIDR("10.1.0.0/16").value());
  nested.Insert(ParseCIDR("10.0.0.0/8").value());
  nested.Insert(ParseCIDR("10.2.3.0/24").value());
  EXPECT_TRUE(nested.Contains(ParseIP("10.9.9.9").value()));
  EXPECT_TRUE(nested.Contains(ParseIP("10.2.3.4").value()));
}

}  // namespace
}  // namespace zlk::whitelist
