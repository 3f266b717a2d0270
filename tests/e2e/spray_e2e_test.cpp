// The spray rule in the built agent: the password identifier read from module requests, a
// sprayed password refused from a new place, the count shown by ctl status, and the
// identifier found nowhere in the store's files or the log.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "harness/harness.hpp"

namespace zlk::e2e {
namespace {

constexpr const char* kPwid = "5750673e259e2f21";

// The request as the module writes it, with the password identifier beside the signed members.
std::string withPwid(const module::Request& r) {
  std::string json = r.MarshalJSON();
  json.insert(json.size() - 1, std::string(",\"pwid\":\"") + kPwid + "\"");
  return json;
}

// Every file below `dir` holding `needle`.
std::vector<std::string> filesHolding(const std::string& dir, const std::string& needle) {
  std::vector<std::string> found;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    if (e->d_type == DT_DIR) {
      auto sub = filesHolding(path, needle);
      found.insert(found.end(), sub.begin(), sub.end());
    } else if (ReadFile(path).find(needle) != std::string::npos) {
      found.push_back(path);
    }
  }
  ::closedir(d);
  return found;
}

TEST(SprayE2E, ASprayedPasswordIsRefusedAndItsIdentifierKeptNowhere) {
  AgentProcess agent;
  agent.Set("admin_socket", agent.File("admin.sock"));
  agent.Set("SPRAY_ACCOUNTS", "3");
  ASSERT_TRUE(agent.Start()) << agent.Stderr() << agent.Log();
  ModuleClient module(agent.ModuleSocket(), agent.Key());
  for (int i = 0; i < 3; ++i) {
    const std::string ip = "203.0.113." + std::to_string(i + 1);
    auto check = module.Make("check", "user" + std::to_string(i), ip);
    EXPECT_TRUE(HasAction(module.SendRaw(withPwid(check)), "ZLK_OK")) << i;
    auto failed = module.Make("failed", "user" + std::to_string(i), ip, {"fp-" + std::to_string(i)});
    EXPECT_EQ(module.SendRaw(withPwid(failed)), "") << i;
  }
  ASSERT_TRUE(agent.WaitForLog("password marked as sprayed: it failed on 3 accounts from 3 sources"))
      << agent.Log();
  auto fresh = module.Make("check", "user7", "192.0.2.70");
  auto answer = module.SendRaw(withPwid(fresh));
  EXPECT_TRUE(HasAction(answer, "ZLK_BLOCKED")) << answer.value_or("<none>");
  EXPECT_NE(
      answer.value_or("").find("[ZLK_PWL] This password is locked by Zelkora PAM for logins from new places"),
      std::string::npos);
  // Without the identifier the same login goes on: the agent cannot see its password.
  EXPECT_TRUE(HasAction(module.Check("user7", "192.0.2.70"), "ZLK_OK"));

  const std::string out = agent.File("ctl.out");
  pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen(out.c_str(), "w", stdout);
    ::execl(ZLK_AGENT_BINARY, ZLK_AGENT_BINARY, "ctl", "--socket", agent.File("admin.sock").c_str(), "status",
            "--json", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  auto status = nlohmann::json::parse(ReadFile(out), nullptr, false);
  ASSERT_FALSE(status.is_discarded()) << ReadFile(out);
  EXPECT_EQ(status["sprayed_passwords"], 1) << status.dump();

  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.WaitExit(), 0);
  // Everything the run left: the store, the log, the configuration directory.
  EXPECT_EQ(filesHolding(agent.Dir().Path(), kPwid), std::vector<std::string>{}) << "the identifier was kept";
}

}  // namespace
}  // namespace zlk::e2e
