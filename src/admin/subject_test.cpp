/*
 * Checks the two ways a Subject is made: SubjectOfKey reads a store key, and ParseSubject reads
 * text plus a flag that forces an account. The first test builds its keys with the store's own
 * functions, so a format change on one side alone fails here.
 */
#include "admin/subject.hpp"

#include <gtest/gtest.h>

#include "store/record.hpp"

namespace zlk::admin {
namespace {

// Every key the store writes reads back as the subject it was written for, including
// account names shaped like IPs, keys, pairs and escapes.
TEST(SubjectTest, KeysReadBackAsTheirSubject) {
  const std::vector<std::string> names = {"alice",  "10.0.0.1", "::1",     "a/b",          "x|SUCCESS",
                                          "~tilde", "%2F",      "u@d.com", "1.2.3.4/alice"};
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    Subject a = SubjectOfKey(store::UserKey(n));
    EXPECT_EQ(a.kind, Kind::kAccount);
    EXPECT_EQ(a.account, n);
    Subject p = SubjectOfKey(store::UserIPKey("192.0.2.7", n));
    EXPECT_EQ(p.kind, Kind::kPair);
    EXPECT_EQ(p.account, n);
    EXPECT_EQ(p.ip, "192.0.2.7");
    Subject w = SubjectOfKey(store::AutowhitelistKey("2001:db8::1", n));
    EXPECT_EQ(w.kind, Kind::kAutowhitelist);
    EXPECT_EQ(w.account, n);
    EXPECT_EQ(w.ip, "2001:db8::1");
  }
  Subject ip = SubjectOfKey(store::IPKey("10.0.0.1"));
  EXPECT_EQ(ip.kind, Kind::kIP);
  EXPECT_EQ(ip.ip, "10.0.0.1");
}

TEST(SubjectTest, OperatorSubjects) {
  struct Case {
    std::string text;
    bool asAccount;
    Kind kind;
    std::string account, ip;
  };
  const std::vector<Case> cases = {
      {"alice", false, Kind::kAccount, "alice", ""},
      {"10.0.0.1", false, Kind::kIP, "", "10.0.0.1"},
      {"10.0.0.1", true, Kind::kAccount, "10.0.0.1", ""},
      {"alice@10.0.0.1", false, Kind::kPair, "alice", "10.0.0.1"},
      {"a@b.com@::1", false, Kind::kPair, "a@b.com", "::1"},
      {"user@example.com", false, Kind::kAccount, "user@example.com", ""},
      {"@10.0.0.1", false, Kind::kAccount, "@10.0.0.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Subject s = ParseSubject(c.text, c.asAccount);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.account, c.account);
    EXPECT_EQ(s.ip, c.ip);
  }
}

}  // namespace
}  // namespace zlk::admin
