/*
 * Checks the exact JSON text of a record and of an upload request, comparing whole documents so
 * that a renamed, moved or dropped member fails the test.
 */
#include "base/json_writer.hpp"

#include <gtest/gtest.h>

#include "stats/stat_record.hpp"

namespace zlk::stats {
namespace {

// Severity and Retries get different values, 1 and 3, so that swapping the two would show.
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
  // The license appears as an object, not as a quoted string, and a payload that was never set is
  // null.
  EXPECT_EQ(ToJson(req), R"({"rpm_ver":"1.2.3","license":{},"ver":"0.8","payload":null})");

  req.Method = "INCIDENT_LIST";
  req.ServerID = "srv-1";
  req.License = R"({"id":"srv-1","plan":"pro"})";
  // A list that is present but empty must give [], unlike the null of an absent one.
  req.Payload = std::vector<StatRecord>{};
  EXPECT_EQ(ToJson(req),
            R"({"rpm_ver":"1.2.3","license":{"id":"srv-1","plan":"pro"},"method":"INCIDENT_LIST",)"
            R"("ver":"0.8","server_id":"srv-1","payload":[]})");

  // An empty license still needs a value after its key, so null stands in.
  req.License.clear();
  EXPECT_TRUE(ToJson(req).find(R"("license":null)") != std::string::npos);
}

}  // namespace
}  // namespace zlk::stats
