// Lock sharing between agents: two (or three) built agents with stores of their own and one
// real redis-server on a unix socket, started and stopped by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "harness/harness.hpp"
#include "testing/redis_server.hpp"

namespace zlk::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kOK = "{\"action\":\"ZLK_OK\",\"message\":\"\"}";

std::string ipLocked(const std::string& ip) {
  return "{\"action\":\"ZLK_BLOCKED\",\"message\":\"[ZLK_IPL] The IP " + ip +
         " has been locked by Zelkora PAM\"}";
}

// Real processes: poll with a generous bound; the answer comes when it comes.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

std::unique_ptr<AgentProcess> fleetAgent(const testing::RedisServer& redis,
                                         const std::string& lockMinutes = "1") {
  auto a = std::make_unique<AgentProcess>();
  a->Set("fleet_redis", redis.Socket());
  a->Set("fleet_name", "e2e");
  a->Set("fleet_password_file", a->Dir().Write("redis.pw", "s3cret\n"));
  a->Set("fleet_key_file", a->Dir().Write("fleet.key", "e2e-fleet-key-0123456789abcdef0123\n"));
  a->Set("IP_LOCK_ATTEMPTS", "3");
  a->Set("IP_LOCK_TIMEOUT", lockMinutes);
  return a;
}

// Three accounts failing once each from `ip` lock the IP on `agent`.
void lockIP(const ModuleClient& module, const std::string& ip) {
  for (const char* user : {"u1", "u2", "u3"})
    ASSERT_EQ(module.Failed(user, ip, {std::string("pw-") + user}), "");
  ASSERT_EQ(module.Check("someone", ip), ipLocked(ip));
}

TEST(FleetE2E, IPLockedOnOneAgentIsRefusedOnTheOtherExceptForItsAutoWhitelistedPair) {
  testing::RedisServer redis("s3cret");
  ASSERT_TRUE(redis.Start());
  auto a = fleetAgent(redis);
  auto b = fleetAgent(redis);
  ASSERT_TRUE(a->Start()) << a->Stderr() << a->Log();
  ASSERT_TRUE(b->Start()) << b->Stderr() << b->Log();
  ASSERT_TRUE(a->WaitForLog("fleet: connected to redis")) << a->Log();
  ASSERT_TRUE(b->WaitForLog("fleet: connected to redis")) << b->Log();
  ModuleClient onA(a->ModuleSocket(), a->Key());
  ModuleClient onB(b->ModuleSocket(), b->Key());

  // A pair that logged in on the second host before the attack.
  ASSERT_EQ(onB.Success("erin", "203.0.113.50"), "");
  lockIP(onA, "203.0.113.50");

  EXPECT_TRUE(eventually([&] { return onB.Check("zed", "203.0.113.50") == ipLocked("203.0.113.50"); }));
  EXPECT_TRUE(b->WaitForLog("login refused by a lock from another host")) << b->Log();
  EXPECT_EQ(onB.Check("erin", "203.0.113.50"), kOK) << "the auto-whitelist mark comes first";
  EXPECT_EQ(onB.Check("zed", "203.0.113.51"), kOK);
  // The first host's own lock is still its own.
  EXPECT_EQ(a->CountLog("login refused by a lock from another host"), 0);

  // Redis forgets the lock when it ends (one minute here).
  auto pttl = redis.Command({"PTTL", "e2e:ip:203.0.113.50"});
  ASSERT_TRUE(pttl.has_value());
  EXPECT_GT(std::stoll(*pttl), 0);
  EXPECT_LE(std::stoll(*pttl), 61'000);

  // An agent that joins later learns the lock from the keys, not from the channel.
  auto c = fleetAgent(redis);
  ASSERT_TRUE(c->Start()) << c->Stderr() << c->Log();
  ASSERT_TRUE(c->WaitForLog("fleet: connected to redis")) << c->Log();
  ModuleClient onC(c->ModuleSocket(), c->Key());
  EXPECT_EQ(onC.Check("zed", "203.0.113.50"), ipLocked("203.0.113.50"));

  for (auto* p : {a.get(), b.get(), c.get()}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->WaitExit(), 0) << p->Log();
  }
}

// `ctl unlock` on the agent: its exit status.
int ctlUnlock(const AgentProcess& agent, const std::string& subject) {
  const std::string socket = agent.File("admin.sock");
  const std::string out = agent.File("ctl.out");
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
    execl(ZLK_AGENT_BINARY, ZLK_AGENT_BINARY, "ctl", "--socket", socket.c_str(), "unlock", subject.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The operator unlocks an address another host locked: it stays unlocked on this host
// after a reload (which loads the fleet's keys again), and on the other hosts too.
TEST(FleetE2E, UnlockOfASharedLockStaysAfterAReload) {
  testing::RedisServer redis("s3cret");
  ASSERT_TRUE(redis.Start());
  auto a = fleetAgent(redis, "30");
  auto b = fleetAgent(redis, "30");
  auto c = fleetAgent(redis, "30");
  b->Set("admin_socket", b->File("admin.sock"));
  for (auto* p : {a.get(), b.get(), c.get()}) {
    ASSERT_TRUE(p->Start()) << p->Stderr() << p->Log();
    ASSERT_TRUE(p->WaitForLog("fleet: connected to redis")) << p->Log();
  }
  ModuleClient onA(a->ModuleSocket(), a->Key());
  ModuleClient onB(b->ModuleSocket(), b->Key());
  ModuleClient onC(c->ModuleSocket(), c->Key());
  lockIP(onA, "198.51.100.9");
  ASSERT_TRUE(eventually([&] { return onB.Check("zed", "198.51.100.9") == ipLocked("198.51.100.9"); }));
  ASSERT_TRUE(eventually([&] { return onC.Check("zed", "198.51.100.9") == ipLocked("198.51.100.9"); }));

  ASSERT_EQ(ctlUnlock(*b, "198.51.100.9"), 0) << ReadFile(b->File("ctl.out"));
  EXPECT_EQ(onB.Check("zed", "198.51.100.9"), kOK);
  EXPECT_TRUE(eventually([&] { return onC.Check("zed", "198.51.100.9") == kOK; }));
  ASSERT_TRUE(b->Reload()) << b->Stderr();
  ASSERT_TRUE(b->WaitForLog("fleet: connected to redis", 2)) << b->Log();
  EXPECT_EQ(onB.Check("zed", "198.51.100.9"), kOK) << "the reload brought the lock back";
  EXPECT_EQ(onC.Check("zed", "198.51.100.9"), kOK);

  for (auto* p : {a.get(), b.get(), c.get()}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->WaitExit(), 0) << p->Log();
  }
}

TEST(FleetE2E, RedisKilledDuringLoadThenRestarted) {
  testing::RedisServer redis("s3cret");
  ASSERT_TRUE(redis.Start());
  auto a = fleetAgent(redis, "30");
  auto b = fleetAgent(redis, "30");
  ASSERT_TRUE(a->Start()) << a->Stderr() << a->Log();
  ASSERT_TRUE(b->Start()) << b->Stderr() << b->Log();
  ASSERT_TRUE(b->WaitForLog("fleet: connected to redis")) << b->Log();
  ModuleClient onA(a->ModuleSocket(), a->Key());
  ModuleClient onB(b->ModuleSocket(), b->Key());
  lockIP(onA, "198.51.100.1");
  ASSERT_TRUE(eventually([&] { return onB.Check("zed", "198.51.100.1") == ipLocked("198.51.100.1"); }));

  // Checks on the second agent all through the outage: each one answered, the known lock kept.
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::thread load([&] {
    while (!done) {
      auto r = onB.Check("zed", "198.51.100.1");
      (r == ipLocked("198.51.100.1") ? answered : wrong)++;
    }
  });

  redis.Kill();
  ASSERT_TRUE(b->WaitForLog("fleet: disconnected from redis")) << b->Log();
  lockIP(onA, "198.51.100.2");  // set while Redis is away: waits in the first agent's queue
  // An agent started while Redis is away starts all the same.
  auto c = fleetAgent(redis, "30");
  ASSERT_TRUE(c->Start()) << c->Stderr() << c->Log();
  ModuleClient onC(c->ModuleSocket(), c->Key());
  EXPECT_EQ(onC.Check("zed", "198.51.100.2"), kOK);

  // Back-off may have grown to tens of seconds while Redis was away.
  ASSERT_TRUE(redis.Start());
  EXPECT_TRUE(eventually([&] { return onB.Check("zed", "198.51.100.2") == ipLocked("198.51.100.2"); }, 90s));
  EXPECT_TRUE(eventually([&] { return onC.Check("zed", "198.51.100.2") == ipLocked("198.51.100.2"); }, 90s));
  lockIP(onA, "198.51.100.3");
  EXPECT_TRUE(eventually([&] { return onB.Check("zed", "198.51.100.3") == ipLocked("198.51.100.3"); }));
  EXPECT_TRUE(eventually([&] { return onC.Check("zed", "198.51.100.3") == ipLocked("198.51.100.3"); }));
  done = true;
  load.join();
  EXPECT_GT(answered, 0);
  EXPECT_EQ(wrong, 0) << "a check went unanswered or lost the known lock";

  redis.Kill();
  // Stopping with Redis gone is not held up by it.
  for (auto* p : {a.get(), b.get(), c.get()}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->WaitExit(), 0) << p->Log();
  }
}

}  // namespace
}  // namespace zlk::e2e
