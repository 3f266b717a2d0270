#include "stats/json_writer.hpp"

#include <gtest/gtest.h>

#include "stats/stat_record.hpp"

namespace zlk::stats {
namespace {

TEST(JsonStringTest, EscapesLikeTheServiceExpects) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      // Each byte that does not start a well-formed sequence becomes one U+FFFD.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x82"
       "a",
       R"("\ufffd\ufffda")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                   // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << "input " << testing::PrintToString(c.in);
  }
}

TEST(JsonWriterTest, NestsWithCommasOnlyBetweenElements) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.Uint(18446744073709551615u);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("b");
  w.Bool(false);
  w.Key("c");
  w.Null();
  w.Key("d");
  w.Raw(R"({"x":1.5})");
  w.EndObject();
  EXPECT_EQ(w.Text(), R"({"a":[-1,18446744073709551615,{},[]],"b":false,"c":null,"d":{"x":1.5}})");
}

StatRecord sample() {
  return StatRecord{
      "pam_zelkora info", "203.0.113.7", 77777, "sshd[sshd] s_ip 203.0.113.7 - bob:5f2c res:false", 1, 3,
      1700000000,         "pam_zelkora"};
}

TEST(StatRecordJsonTest, WritesAllMembersInOrder) {
  EXPECT_EQ(ToJson(sample()),
            R"({"name":"pam_zelkora info","attackers_ip":"203.0.113.7","rule":77777,)"
            R"("message":"sshd[sshd] s_ip 203.0.113.7 - bob:5f2c res:false","severity":1,"retries":3,)"
            R"("timestamp":1700000000,"plugin_id":"pam_zelkora"})");
  // Every member is written even when it holds its zero value.
  EXPECT_EQ(ToJson(StatRecord{}),
            R"({"name":"","attackers_ip":"","rule":0,"message":"","severity":0,"retries":0,)"
            R"("timestamp":0,"plugin_id":""})");
}

TEST(SendMessagesApiRequestJsonTest, OmitsEmptyMethodAndServerIdOnly) {
  SendMessagesApiRequest req;
  req.AgentVersion = "1.2.3";
  req.License = "{}";
  req.ProtocolVersion = "0.8";
  EXPECT_EQ(ToJson(req), R"({"rpm_ver":"1.2.3","license":{},"ver":"0.8","payload":null})");

  req.Method = "INCIDENT_LIST";
  req.ServerID = "srv-1";
  req.License = R"({"id":"srv-1","plan":"pro"})";
  req.Payload = std::vector<StatRecord>{};
  EXPECT_EQ(ToJson(req),
            R"({"rpm_ver":"1.2.3","license":{"id":"srv-1","plan":"pro"},"method":"INCIDENT_LIST",)"
            R"("ver":"0.8","server_id":"srv-1","payload":[]})");

  req.License.clear();
  EXPECT_TRUE(ToJson(req).find(R"("license":null)") != std::string::npos);
}

}  // namespace
}  // namespace zlk::stats
