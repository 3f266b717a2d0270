// The lockout store under faults: the agent killed mid-stream, store files damaged on
// disk, and a store whose file system runs full.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fault_support.hpp"
#include "harness/harness.hpp"

namespace zlk::faults {
namespace {

using namespace std::chrono_literals;
using e2e::AgentProcess;
using e2e::HasAction;
using e2e::ModuleClient;

// One failed attempt locks an account; IP and pair rules are off, so each account's lock
// shows exactly whether its one attempt was counted.
void lockOnFirstFailure(AgentProcess& agent) {
  agent.Set("USER_LOCK_ATTEMPTS", "1");
  agent.Set("IP_LOCK_ATTEMPTS", "0");
  agent.Set("USER_IP_LOCK_ATTEMPTS", "0");
}

// A "failed" report on a connection of its own: "" when the agent closed it after
// deciding, nullopt when the connection failed or stayed open past `limit`.
std::optional<std::string> failed(const ModuleClient& module, const std::string& user,
                                  std::chrono::milliseconds limit = 20s) {
  return module.Send(module.Make("failed", user, "", {"fp-" + user}), limit);
}

bool locked(const ModuleClient& module, const std::string& user) {
  auto reply = module.Check(user, "");
  return HasAction(reply, "ZLK_BLOCKED") && reply->find("[ZLK_UL]") != std::string::npos;
}

TEST(StoreFaults, KilledWhileFailuresStreamInKeepsEveryAnsweredAttempt) {
  AgentProcess agent;
  lockOnFirstFailure(agent);
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  ModuleClient module(agent.ModuleSocket(), agent.Key());

  // Two modules report failures, each on a connection of its own; an attempt counts as
  // answered when the agent closed the connection after deciding it.
  std::mutex mu;
  std::vector<std::string> answered;
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int k = 0; k < 2; ++k) {
    senders.emplace_back([&, k] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string user = "stream" + std::to_string(k) + "-" + std::to_string(i);
        auto reply = failed(module, user, 5s);
        if (!reply) return;  // the agent is gone
        std::lock_guard lock(mu);
        if (reply->empty()) answered.push_back(user);
      }
    });
  }
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(mu);
        return answered.size() >= 300;
      },
      30s));
  ASSERT_TRUE(agent.Signal(SIGKILL));
  std::vector<std::string> counted;
  {
    std::lock_guard lock(mu);
    counted = answered;  // whatever is answered from here on raced the kill
  }
  EXPECT_EQ(agent.WaitExit(), 128 + SIGKILL);
  stop = true;
  for (auto& t : senders) t.join();

  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  EXPECT_EQ(agent.CountLog("database failover"), 0) << "the store did not open as it was";
  std::vector<std::string> lost;
  for (const auto& user : counted) {
    if (!locked(module, user)) lost.push_back(user);
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << counted.size() << " answered attempts lost, first "
                            << lost.front();
}

// Damage done to the store's files while the agent was down.
struct Damage {
  const char* name;
  std::function<void(const std::filesystem::path& store)> apply;
};

void overwriteMatching(const std::filesystem::path& store, const std::string& prefix,
                       const std::string& bytes) {
  for (const auto& entry : std::filesystem::directory_iterator(store)) {
    if (entry.path().filename().string().starts_with(prefix)) {
      std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << bytes;
    }
  }
}

TEST(StoreFaults, DamagedStoreIsDroppedAndReopenedWithAWarning) {
  const std::vector<Damage> damages = {
      {"CURRENT without its line end",
       [](const std::filesystem::path& store) { overwriteMatching(store, "CURRENT", "MANIFEST-0000"); }},
      {"CURRENT naming a missing manifest",
       [](const std::filesystem::path& store) { overwriteMatching(store, "CURRENT", "MANIFEST-999999\n"); }},
      {"manifest overwritten with garbage",
       [](const std::filesystem::path& store) {
         overwriteMatching(store, "MANIFEST-", std::string(300, '\xa5') + "not a manifest");
       }},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    AgentProcess agent;
    lockOnFirstFailure(agent);
    ASSERT_TRUE(agent.Start()) << agent.Stderr();
    ModuleClient module(agent.ModuleSocket(), agent.Key());
    ASSERT_EQ(failed(module, "mallory"), "");
    ASSERT_TRUE(locked(module, "mallory"));
    ASSERT_TRUE(agent.Signal(SIGTERM));
    ASSERT_EQ(agent.WaitExit(), 0);

    damage.apply(std::filesystem::path(agent.File("db")) / "leveldb");

    ASSERT_TRUE(agent.Start()) << agent.Stderr();
    auto warnings = agent.LogLines("database failover success:");
    ASSERT_EQ(warnings.size(), 1u) << agent.Log();
    EXPECT_NE(warnings[0].find("level=warning"), std::string::npos) << warnings[0];
    // The counters went with the dropped store; the new one counts from scratch.
    EXPECT_TRUE(HasAction(module.Check("mallory", ""), "ZLK_OK"));
    ASSERT_EQ(failed(module, "trudy"), "");
    EXPECT_TRUE(locked(module, "trudy"));
  }
}

TEST(StoreFaults, FullFileSystemFailsWritesCleanlyAndRecoversWhenSpaceReturns) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  AgentProcess agent;
  lockOnFirstFailure(agent);
  std::filesystem::create_directories(agent.File("db"));
  TmpfsMount tmpfs(agent.File("db"), 1 << 20);
  if (!tmpfs.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.Error();
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  ModuleClient module(agent.ModuleSocket(), agent.Key());
  ASSERT_EQ(failed(module, "before"), "");
  ASSERT_TRUE(locked(module, "before"));

  const std::string filler = agent.File("db") + "/filler";
  ASSERT_TRUE(FillUp(filler));
  // The store's log file may still have room in its last page; failures stream in until
  // a write finds the disk full. Each is still answered (the connection closes).
  constexpr char kWriteFailed[] = "write filed attempt:";
  int sent = 0;
  for (; sent < 1000 && agent.CountLog(kWriteFailed) == 0; ++sent) {
    ASSERT_EQ(failed(module, "full" + std::to_string(sent), 5s), "");
  }
  ASSERT_GE(agent.CountLog(kWriteFailed), 1) << "no write failed after " << sent << " attempts";
  auto lines = agent.LogLines(kWriteFailed);
  EXPECT_NE(lines[0].find("level=error"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("batch write"), std::string::npos) << lines[0];

  // A success must write and cannot: the module hears of the failure.
  EXPECT_TRUE(HasAction(module.Success("before", ""), "ZLK_FAILURE"));
  // Checks only read: still decided from what the store holds.
  EXPECT_TRUE(locked(module, "before"));
  EXPECT_FALSE(agent.WaitExit(0ms).has_value()) << "the agent ended: " << agent.Stderr();

  std::filesystem::remove(filler);
  const int failedWrites = agent.CountLog(kWriteFailed);
  ASSERT_EQ(failed(module, "after"), "");
  EXPECT_TRUE(locked(module, "after"));
  EXPECT_EQ(module.Success("before", ""), "");
  EXPECT_TRUE(HasAction(module.Check("before", ""), "ZLK_OK"));
  EXPECT_EQ(agent.CountLog(kWriteFailed), failedWrites);

  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.WaitExit(), 0) << agent.Stderr();
}

}  // namespace
}  // namespace zlk::faults
