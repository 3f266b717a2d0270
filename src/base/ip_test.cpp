#include "base/ip.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zlk {
namespace {

// The zone rule: only ParseZonedIP takes a zone, only on IPv6, and never an empty one.
TEST(ParseIPTest, ZoneRuleAndHostileTexts) {
  struct Case {
    std::string text;
    bool ip;
    bool zoned;
  } cases[] = {
      {"192.0.2.1", true, true},
      {"2001:db8::1", true, true},
      {"::ffff:192.0.2.1", true, true},
      {"fe80::1%eth0", false, true},
      {"fe80::1%", false, false},        // an empty zone
      {"192.0.2.1%eth0", false, false},  // IPv4 takes no zone
      {"%eth0", false, false},
      {"192.0.2.01", false, false},  // leading zero: octal to some parsers
      {" 192.0.2.1", false, false},
      {std::string("192.0.2.1\0x", 11), false, false},  // an inner NUL must not cut the text
      {std::string("fe80::1%e\0", 10), false, false},
      {"alice", false, false},
      {"", false, false},
      {std::string(65, '1'), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseIP(c.text).has_value(), c.ip) << c.text;
    EXPECT_EQ(ParseZonedIP(c.text).has_value(), c.zoned) << c.text;
  }
  EXPECT_EQ(ParseZonedIP("fe80::1%eth0"), ParseIP("fe80::1"));
  EXPECT_TRUE(ParseIP("192.0.2.1")->Is4());
  EXPECT_EQ(ParseIP("::ffff:192.0.2.1"), ParseIP("192.0.2.1"));
}

// Both loopback addresses, in every form a client could write them, and nothing near them.
TEST(IsNeverLockedIPTest, BothLoopbackAddressesAndNothingElse) {
  struct Case {
    std::string text;
    bool never;
  } cases[] = {
      {"127.0.0.1", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::0001", true},
      {"::ffff:127.0.0.1", true},
      {"127.0.0.2", false},  // only the one address services relay from
      {"::2", false},
      {"::", false},
      {"0.0.0.0", false},
      {"::127.0.0.1", false},  // IPv4-compatible, not mapped: another address
      {"127.000.000.001", false},
      {"::1%lo", false},
      {"localhost", false},
      {"", false},
      {"192.0.2.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNeverLockedIP(c.text), c.never) << c.text;
}

}  // namespace
}  // namespace zlk
