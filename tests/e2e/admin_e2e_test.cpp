// The operator's command line against the running agent: a lock set through the module
// socket seen in `list`, removed by `unlock`; callers other than root refused; a clear
// failure when no agent runs; the metrics exposition accepted by promtool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "harness/harness.hpp"

namespace zlk::e2e {
namespace {

using nlohmann::json;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs `argv` (the first entry a program path) with stdout and stderr captured in `dir`.
Outcome run(const testing::TempDir& dir, const std::vector<std::string>& argv) {
  const std::string outPath = dir.File("ctl.out"), errPath = dir.File("ctl.err");
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  Outcome r;
  int st = 0;
  if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  return r;
}

std::vector<std::string> ctl(const AgentProcess& agent, std::vector<std::string> args) {
  std::vector<std::string> argv = {ZLK_AGENT_BINARY, "ctl", "--socket", agent.File("admin.sock")};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

class AdminE2E : public ::testing::Test {
 protected:
  void start() {
    agent.Set("admin_socket", agent.File("admin.sock"));
    agent.Set("USER_LOCK_ATTEMPTS", "3");
    ASSERT_TRUE(agent.Start()) << agent.Stderr() << agent.Log();
  }
  Outcome ctlRun(std::vector<std::string> args) { return run(agent.Dir(), ctl(agent, std::move(args))); }

  AgentProcess agent;
};

TEST_F(AdminE2E, LockedAccountIsListedAndUnlocked) {
  start();
  ModuleClient module(agent.ModuleSocket(), agent.Key());
  for (const char* ip : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) {
    EXPECT_EQ(module.Failed("alice", ip, {std::string("pw-") + ip}), "");
  }
  ASSERT_TRUE(HasAction(module.Check("alice", "203.0.113.9"), "ZLK_BLOCKED"));

  Outcome list = ctlRun({"list", "--locked", "--accounts", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  json j = json::parse(list.out);
  ASSERT_EQ(j["subjects"].size(), 1u) << list.out;
  const json& alice = j["subjects"][0];
  EXPECT_EQ(alice["account"], "alice");
  EXPECT_EQ(alice["attempts"], 3);
  // The lock lasts the configured time from the third failure.
  EXPECT_GE(alice["lock_end"].get<int64_t>(), j["now"].get<int64_t>() + 60);
  Outcome table = ctlRun({"list"});
  EXPECT_NE(table.out.find("account        alice"), std::string::npos) << table.out;

  Outcome status = ctlRun({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("locked:      1 accounts, 0 IPs, 0 pairs"), std::string::npos) << status.out;

  // The explanation goes through the decision itself: the account record names the lock.
  Outcome explain = ctlRun({"explain", "alice", "203.0.113.9", "--json"});
  ASSERT_EQ(explain.status, 0) << explain.err;
  json e = json::parse(explain.out);
  EXPECT_TRUE(e["answer"].get<std::string>().find("[ZLK_UL] The account alice") != std::string::npos)
      << explain.out;
  std::vector<std::string> steps;
  for (const json& s : e["steps"]) steps.push_back(s["step"]);
  EXPECT_EQ(steps, (std::vector<std::string>{"ip-list", "autowhitelist", "account", "ip", "pair", "blocklist",
                                             "answer"}));
  EXPECT_EQ(e["steps"][2]["detail"].get<std::string>().rfind(
                "locked until " + std::to_string(alice["lock_end"].get<int64_t>()), 0),
            0u)
      << explain.out;
  Outcome explainText = ctlRun({"explain", "alice", "203.0.113.9"});
  EXPECT_NE(explainText.out.find("account        locked until"), std::string::npos) << explainText.out;

  Outcome unlock = ctlRun({"unlock", "alice"});
  EXPECT_EQ(unlock.status, 0) << unlock.err;
  EXPECT_EQ(unlock.out, "removed account alice\n");
  EXPECT_TRUE(agent.WaitForLog("admin: unlock removed 1 record(s)")) << agent.Log();
  EXPECT_EQ(agent.LogLines("uid=0").size(), 1u) << agent.Log();
  EXPECT_TRUE(HasAction(module.Check("alice", "203.0.113.9"), "ZLK_OK"));
  Outcome after = ctlRun({"explain", "alice", "203.0.113.9", "--json"});
  EXPECT_NE(json::parse(after.out)["answer"].get<std::string>().find("ZLK_OK"), std::string::npos)
      << after.out;
}

TEST_F(AdminE2E, MetricsMoveAndPassPromtool) {
  start();
  ModuleClient module(agent.ModuleSocket(), agent.Key());
  auto okChecks = [&] {
    Outcome m = ctlRun({"metrics"});
    EXPECT_EQ(m.status, 0) << m.err;
    const std::string needle =
        "zelkora_pam_module_requests_total{type=\"check\",outcome=\"ok\",reason=\"\"} ";
    size_t at = m.out.find(needle);
    return at == std::string::npos ? -1L : std::stol(m.out.substr(at + needle.size()));
  };
  const long before = okChecks();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(HasAction(module.Check("bob", "198.51.100.1"), "ZLK_OK"));
  EXPECT_EQ(okChecks(), before + 3);

  Outcome m = ctlRun({"metrics"});
  agent.Dir().Write("metrics.txt", m.out);
  const std::string promtool = "/usr/bin/promtool";
  if (access(promtool.c_str(), X_OK) != 0)
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  // promtool reads the exposition from standard input; a shell gives it the file.
  Outcome check =
      run(agent.Dir(), {"/bin/sh", "-c", promtool + " check metrics < " + agent.File("metrics.txt")});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// Root only: the socket file's mode keeps others from connecting, and a caller that gets
// through a loosened mode is still refused by its peer credentials, with a log line.
TEST_F(AdminE2E, NonRootCallerIsRefused) {
  start();
  struct stat st {};
  ASSERT_EQ(stat(agent.File("admin.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as nobody";
  // The test's own directory must be reachable by nobody for the second half.
  ASSERT_EQ(chmod(agent.Dir().Path().c_str(), 0711), 0);
  std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                       "--clear-groups"};
  auto argv = ctl(agent, {"status"});
  asNobody.insert(asNobody.end(), argv.begin(), argv.end());
  Outcome probe = run(agent.Dir(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                    "/usr/bin/test", "-x", ZLK_AGENT_BINARY});
  if (probe.status != 0) GTEST_SKIP() << "the built binary is not reachable by nobody";

  Outcome denied = run(agent.Dir(), asNobody);
  EXPECT_EQ(denied.status, 1) << denied.out << denied.err;
  EXPECT_NE(denied.err.find("cannot reach the agent"), std::string::npos) << denied.err;

  ASSERT_EQ(chmod(agent.File("admin.sock").c_str(), 0666), 0);
  Outcome refused = run(agent.Dir(), asNobody);
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("the agent refused: permission denied"), std::string::npos) << refused.err;
  EXPECT_TRUE(agent.WaitForLog("admin: refused a caller that is not root")) << agent.Log();
  EXPECT_TRUE(refused.out.empty());
}

TEST_F(AdminE2E, NoAgentOrBadUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"status"}, 1, "is zelkora-pam running?"},
      {{"list", "--limit", "x"}, 2, "bad --limit x"},
      {{"frobnicate"}, 2, "unknown command frobnicate"},
      {{"unlock"}, 2, "unlock takes one subject"},
      {{"list", "--ips", "--pairs"}, 2, "at most one kind"},
      {{"explain"}, 2, "explain takes an account and an IP"},
      {{}, 2, "no command given"},
  };
  for (const Case& c : cases) {
    Outcome r = ctlRun(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  Outcome help = ctlRun({"unlock", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--all-pairs"), std::string::npos);

  // Turned off, there is no socket, and the agent serves logins all the same.
  agent.Set("admin_socket", "off");
  ASSERT_TRUE(agent.Start()) << agent.Stderr() << agent.Log();
  EXPECT_NE(access(agent.File("admin.sock").c_str(), F_OK), 0);
  EXPECT_TRUE(HasAction(ModuleClient(agent.ModuleSocket(), agent.Key()).Check("x", "192.0.2.1"), "ZLK_OK"));
}

}  // namespace
}  // namespace zlk::e2e
