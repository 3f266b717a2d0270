// The key scheme: ordinary account names keep their keys byte for byte, and no account
// name, IP text or pair can produce the key of another subject.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/ip.hpp"
#include "store/record.hpp"

namespace zlk::store {
namespace {

TEST(KeysTest, OrdinaryNamesKeepTheirKeys) {
  const std::string names[] = {
      "alice",
      "Alice.Smith",
      "bob@example.com",
      "a b",
      "50%",      // a '%' alone changes nothing
      "user%2F",  // nor does a text that looks escaped
      "a~b",      // '~' only matters at the start
      "SUCCESS",
      "deadbeef",  // hex digits, no address
      "cafe:face",
      "1.2.3",  // three parts are no IPv4 address here
      "1.2.3.4.5",
      "01.2.3.4",    // leading zeros do not parse
      "192.0.2.1 ",  // nor do blanks
      " 192.0.2.1",
      "fe80::1%eth0",  // nor a zone
      "[::1]",
      "::g",
      std::string("192.0.2.1\0", 10),
      "\xff\xfe",
      "",
  };
  for (const std::string& n : names) {
    EXPECT_EQ(UserKey(n), n);
    EXPECT_EQ(UserIPKey("203.0.113.7", n), "203.0.113.7/" + n);
    EXPECT_EQ(AutowhitelistKey("2001:db8::7", n), "2001:db8::7/" + n + "|SUCCESS");
  }
  EXPECT_EQ(IPKey("203.0.113.7"), "203.0.113.7");
  EXPECT_EQ(IPKey("2001:DB8::7"), "2001:DB8::7");  // the text as given, not normalised
}

TEST(KeysTest, NamesThatReadAsAnotherKeyAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.20", "~192.0.2.20"},
      {"::1", "~::1"},
      {"::", "~::"},
      {"DEAD::BEEF", "~DEAD::BEEF"},
      {"::ffff:192.0.2.1", "~::ffff:192.0.2.1"},
      {"198.51.100.1/victim|SUCCESS", "~198.51.100.1%2Fvictim%7CSUCCESS"},
      {"victim|SUCCESS", "~victim%7CSUCCESS"},
      {"a/b", "~a%2Fb"},
      {"/", "~%2F"},
      {"|", "~%7C"},
      {"~", "~~"},
      {"~x%y", "~~x%25y"},
      {"~192.0.2.20", "~~192.0.2.20"},
  };
  for (const auto& [name, key] : cases) {
    EXPECT_EQ(UserKey(name), key) << name;
    EXPECT_EQ(UserIPKey("203.0.113.7", name), "203.0.113.7/" + key) << name;
    EXPECT_EQ(AutowhitelistKey("203.0.113.7", name), "203.0.113.7/" + key + "|SUCCESS") << name;
  }
}

// Names built from the pieces that matter (addresses, separators, the escape and its
// encodings), every IP text among them, and every kind of key for each: no two distinct
// subjects may share a key.
TEST(KeysTest, NoTwoSubjectsShareAKey) {
  const std::vector<std::string> pieces = {"a", "~", "%", "%2F",     "%7C",        "/",  "|",
                                           "1", ".", ":", "SUCCESS", "192.0.2.20", "::1"};
  std::vector<std::string> names = {""};
  for (size_t len = 1, from = 0; len <= 3; ++len) {
    const size_t to = names.size();
    for (size_t i = from; i < to; ++i) {
      for (const auto& p : pieces) names.push_back(names[i] + p);
    }
    from = to;
  }
  std::mt19937 rng(15);
  for (int i = 0; i < 3000; ++i) {
    std::string n;
    for (int k = 4 + static_cast<int>(rng() % 5); k > 0; --k) n += pieces[rng() % pieces.size()];
    names.push_back(n);
  }
  std::set<std::string> ips = {"192.0.2.20", "198.51.100.1", "::1", "::", "2001:db8::1", "::ffff:192.0.2.20"};
  for (const auto& n : names) {
    if (ParseIP(n)) ips.insert(n);
  }
  ASSERT_GT(ips.size(), 10u) << "the names include addresses";

  std::map<std::string, std::string> owner;  // key -> the subject that produced it
  auto claim = [&owner](const std::string& key, const std::string& subject) {
    auto [it, fresh] = owner.emplace(key, subject);
    EXPECT_TRUE(fresh || it->second == subject)
        << "key \"" << key << "\" of " << subject << " and " << it->second;
  };
  for (const auto& n : names) {
    const std::string key = UserKey(n);
    claim(key, "account " + n);
    EXPECT_EQ(key.find_first_of("/|"), std::string::npos) << n;
    EXPECT_FALSE(ParseIP(key).has_value()) << n;
  }
  for (const auto& ip : ips) {
    claim(IPKey(ip), "IP " + ip);
    for (const auto& n : names) {
      claim(UserIPKey(ip, n), "pair " + ip + " " + n);
      claim(AutowhitelistKey(ip, n), "auto-whitelist " + ip + " " + n);
    }
  }
}

}  // namespace
}  // namespace zlk::store
