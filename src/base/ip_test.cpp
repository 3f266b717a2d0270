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

}  // namespace
}  // namespace zlk
