#include "base/ip.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <random>
#include <string>
#include <vector>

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

// Random addresses, many with runs of zero groups (where the compressed forms differ), each
// written in every spelling a client or a resolver may use: every spelling gives the one
// canonical text, and that text reads back as the same address.
TEST(CanonicalIPTest, EverySpellingOfAnAddressIsOneText) {
  std::mt19937_64 rng(20270104);
  auto spellings = [](const IPAddr& a) {
    std::vector<std::string> out;
    std::array<unsigned, 8> g{};
    for (size_t i = 0; i < 8; ++i) g[i] = (unsigned{a.bytes[2 * i]} << 8) | a.bytes[2 * i + 1];
    std::string expanded, unpadded;
    for (size_t i = 0; i < 8; ++i) {
      expanded += fmt::format("{}{:04x}", i ? ":" : "", g[i]);
      unpadded += fmt::format("{}{:x}", i ? ":" : "", g[i]);
    }
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a.bytes.data(), buf, sizeof buf);  // the resolver's form
    out = {expanded, unpadded, buf, FormatIP(a)};
    std::string upper = expanded;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.push_back(upper);
    if (a.Is4()) {
      const std::string v4 = fmt::format("{}.{}.{}.{}", a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]);
      out.push_back(v4);
      out.push_back("::ffff:" + v4);
      out.push_back("::FFFF:" + v4);
      out.push_back("0:0:0:0:0:ffff:" + v4);
    } else {
      out.push_back(std::string(buf) + "%eth0");
      out.push_back(upper + "%2");
    }
    return out;
  };
  std::map<std::string, IPAddr> seen;
  for (int n = 0; n < 20000; ++n) {
    IPAddr a;
    const uint64_t shape = rng();
    for (size_t i = 0; i < 8; ++i) {
      // About half of the groups zero, some with a single nonzero nibble.
      const uint64_t r = rng();
      unsigned v = (shape >> i) & 1 ? 0 : static_cast<unsigned>(r & 0xffff);
      if (((shape >> (8 + i)) & 3) == 0) v &= 0xf;
      a.bytes[2 * i] = static_cast<uint8_t>(v >> 8);
      a.bytes[2 * i + 1] = static_cast<uint8_t>(v);
    }
    if (n % 4 == 0) {  // an IPv4 address
      for (size_t i = 0; i < 10; ++i) a.bytes[i] = 0;
      a.bytes[10] = a.bytes[11] = 0xff;
    }
    const std::string canonical = FormatIP(a);
    ASSERT_EQ(ParseIP(canonical), a) << canonical;
    for (const std::string& s : spellings(a)) ASSERT_EQ(CanonicalIP(s), canonical) << s;
    // Distinct addresses keep distinct texts.
    ASSERT_EQ(seen.emplace(canonical, a).first->second, a) << canonical;
  }
}

TEST(CanonicalIPTest, FixedForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // the longest run is compressed
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::ffff:c000:207", "192.0.2.7"},
      {"::192.0.2.7", "::c000:207"},  // IPv4-compatible is no IPv4 address
      {"fe80::1%eth0", "fe80::1"},
      {"192.0.2.7", "192.0.2.7"},
      {"192.0.2.7%eth0", ""},
      {"alice", ""},
      {"", ""},
      {"fe80::1%", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalIP(in), want) << in;
}

TEST(NetworkTest, PrefixesOfBothFamilies) {
  const struct {
    const char* ip;
    int bits;
    const char* want;
  } cases[] = {
      {"2001:db8:1:2:a:b:c:d", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:a:b:c:d", 48, "2001:db8:1::/48"},
      {"2001:db8:1:2:a:b:c:d", 56, "2001:db8:1::/56"},
      {"2001:db8:1:2ff:a:b:c:d", 60, "2001:db8:1:2f0::/60"},
      {"2001:db8:1:2:a:b:c:d", 128, "2001:db8:1:2:a:b:c:d/128"},
      {"2001:db8:1:2:a:b:c:d", 200, "2001:db8:1:2:a:b:c:d/128"},
      {"2001:db8::1", 0, "::/0"},
      {"192.0.2.77", 24, "192.0.2.0/24"},
      {"192.0.2.77", 29, "192.0.2.72/29"},
      {"192.0.2.77", 32, "192.0.2.77/32"},
      {"192.0.2.77", 64, "192.0.2.77/32"},
      {"192.0.2.77", 0, "0.0.0.0/0"},
  };
  for (const auto& c : cases) EXPECT_EQ(NetworkText(*ParseIP(c.ip), c.bits), c.want) << c.ip << "/" << c.bits;
  // A prefix as wide as the family leaves it to the rules per address.
  EXPECT_EQ(ClientNetwork("2001:db8:1:2::9", 64, 32), "2001:db8:1:2::/64");
  EXPECT_EQ(ClientNetwork("192.0.2.9", 64, 32), "");
  EXPECT_EQ(ClientNetwork("192.0.2.9", 64, 24), "192.0.2.0/24");
  EXPECT_EQ(ClientNetwork("2001:db8::9", 128, 24), "");
  EXPECT_EQ(ClientNetwork("", 64, 24), "");
  EXPECT_EQ(ClientNetwork("alice", 64, 24), "");
}

}  // namespace
}  // namespace zlk
