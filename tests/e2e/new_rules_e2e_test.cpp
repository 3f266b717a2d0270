// The network lock and escalation levels in the running agent: a lock of a /64 refuses its
// other addresses with the network's message, and a level written before a kill -9 is
// there when the agent comes back, as the operator's list shows it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "harness/harness.hpp"

namespace zlk::e2e {
namespace {

using nlohmann::json;

// `zelkora-pam ctl --json ARGS` against the agent's admin socket; its output parsed.
json ctlJson(const AgentProcess& agent, std::vector<std::string> args) {
  std::vector<std::string> argv = {ZLK_AGENT_BINARY, "ctl", "--socket", agent.File("admin.sock"), "--json"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string outPath = agent.File("ctl.out");
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || dup2(out, 1) < 0) _exit(127);
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  int st = 0;
  if (pid > 0) waitpid(pid, &st, 0);
  return json::parse(ReadFile(outPath), nullptr, false);
}

std::string blocked(const std::string& message) {
  return "{\"action\":\"ZLK_BLOCKED\",\"message\":\"" + message + "\"}";
}

TEST(NewRulesE2E, NetworkLockAndLevelSurviveKill9) {
  AgentProcess agent;
  agent.Set("admin_socket", agent.File("admin.sock"));
  agent.Set("USER_LOCK_ATTEMPTS", "0");
  agent.Set("IP_LOCK_ATTEMPTS", "2");
  agent.Set("NET_LOCK_ATTEMPTS", "3");
  agent.Set("LOCK_ESCALATION_FACTOR", "2");
  ASSERT_TRUE(agent.Start()) << agent.Stderr() << agent.Log();
  ModuleClient module(agent.ModuleSocket(), agent.Key());
  // Two spellings of one address are one address: its second failure locks it.
  EXPECT_EQ(module.Failed("u1", "2001:DB8:5:6::1", {"a"}), "");
  EXPECT_EQ(module.Failed("u2", "2001:db8:5:6:0:0:0:1", {"b"}), "");
  EXPECT_EQ(module.Check("u3", "2001:db8:5:6::1"),
            blocked("[ZLK_IPL] The IP 2001:db8:5:6::1 has been locked by Zelkora PAM"));
  EXPECT_EQ(module.Failed("u4", "2001:db8:5:6::2", {"c"}), "");
  EXPECT_EQ(module.Check("u5", "2001:db8:5:6::99"),
            blocked("[ZLK_NETL] The network 2001:db8:5:6::/64 has been locked by Zelkora PAM"));
  EXPECT_EQ(module.Check("u5", "2001:db8:5:7::99"), "{\"action\":\"ZLK_OK\",\"message\":\"\"}");
  EXPECT_TRUE(agent.WaitForLog("lock started: NET_LOCK 2001:db8:5:6::/64")) << agent.Log();

  ASSERT_TRUE(agent.Signal(SIGKILL));
  ASSERT_TRUE(agent.WaitExit().has_value());
  ASSERT_TRUE(agent.Start()) << agent.Stderr() << agent.Log();

  EXPECT_EQ(module.Check("u5", "2001:db8:5:6::99"),
            blocked("[ZLK_NETL] The network 2001:db8:5:6::/64 has been locked by Zelkora PAM"));
  json levels = ctlJson(agent, {"list", "--escalations"});
  ASSERT_TRUE(levels.is_object()) << ReadFile(agent.File("ctl.out"));
  std::set<std::string> seen;
  for (const json& row : levels["subjects"]) {
    seen.insert(row.value("of", "") + " " + row.value("ip", row.value("network", "")));
    EXPECT_EQ(row["level"], 1) << row.dump();
    EXPECT_EQ(row["text"], "1st lock in a row, next 10 min") << row.dump();
  }
  EXPECT_EQ(seen, (std::set<std::string>{"ip 2001:db8:5:6::1", "net 2001:db8:5:6::/64"}));
  // Unlocking the network by name clears its lock and its level.
  json removed = ctlJson(agent, {"unlock", "2001:db8:5:6::/64"});
  EXPECT_EQ(removed["removed"].size(), 2u) << removed.dump();
  EXPECT_EQ(module.Check("u5", "2001:db8:5:6::99"), "{\"action\":\"ZLK_OK\",\"message\":\"\"}");
}

}  // namespace
}  // namespace zlk::e2e
