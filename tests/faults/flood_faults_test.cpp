// Floods: thousands of idle connections and stalled half-messages (also more than the
// agent has descriptors for), and reload after reload under load. The agent keeps
// answering and gives back every thread and descriptor it took.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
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

constexpr size_t kIdleModule = 4000;
constexpr size_t kStalledFtp = 1000;
// Idle workers retire after 30 seconds; the slack covers a busy machine.
constexpr auto kWorkerRetire = 30s + 30s;

TEST(FloodFaults, IdleConnectionsAndStalledHalfMessagesAreFreedByTheReadDeadline) {
  // Our clients plus the agent's own descriptors (the agent inherits the limit).
  if (!RaiseDescriptorLimit(2 * (kIdleModule + kStalledFtp) + 1024))
    GTEST_SKIP() << "cannot raise the descriptor limit for the flood";
  AgentProcess agent;
  agent.Set("module_in_timeout", "3");
  agent.Set("cpanel_ftp_auth_in_timeout", "3");
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  ModuleClient module(agent.ModuleSocket(), agent.Key());
  ASSERT_TRUE(HasAction(module.Check("warm", "192.0.2.1"), "ZLK_OK"));
  const e2e::ProcessStats baseline = agent.Stats();
  ASSERT_GT(baseline.threads, 0);

  Connections idle, stalled;
  ASSERT_EQ(idle.Open(agent.ModuleSocket(), kIdleModule), kIdleModule);
  // Half an authentication message: the reader waits for the "end" line that never comes.
  ASSERT_EQ(stalled.Open(agent.FtpSocket(), kStalledFtp, "account:bob\npassword:secret\npe"), kStalledFtp);
  // The connections wait in the accept queue until the agent takes them; it holds them
  // all at once when it takes them faster than the deadline frees them.
  const int floodFds = baseline.fds + static_cast<int>(kIdleModule + kStalledFtp);
  int peakFds = 0;
  Eventually(
      [&] {
        peakFds = std::max(peakFds, agent.Stats().fds);
        return peakFds >= floodFds;
      },
      10s);

  // Others are answered meanwhile.
  for (int i = 0; i < 10; ++i) {
    const auto start = Clock::now();
    EXPECT_TRUE(HasAction(module.Check("busy" + std::to_string(i), "192.0.2.2"), "ZLK_OK"));
    EXPECT_LT(ElapsedMs(start), 10000);
  }
  // The flood really was held at once (on a slow machine some met their deadline first).
  EXPECT_GT(peakFds, baseline.fds + static_cast<int>(kIdleModule + kStalledFtp) / 2);

  // The read deadline frees them all: every descriptor comes back, and each client sees
  // its connection closed without a reply.
  ASSERT_TRUE(Eventually([&] { return agent.Stats().OtherFds() <= baseline.OtherFds(); }, 30s))
      << agent.Stats().OtherFds() << " descriptors besides the store's tables, " << baseline.OtherFds()
      << " before the flood";
  EXPECT_EQ(idle.ClosedByPeer(kIdleModule), kIdleModule);
  EXPECT_EQ(stalled.ClosedByPeer(kStalledFtp), kStalledFtp);
  EXPECT_GE(agent.CountLog("read deadline"), static_cast<int>(kIdleModule + kStalledFtp));
  EXPECT_EQ(agent.CountLog("accept: "), 0) << agent.LogLines("accept: ").front();

  // The workers that served the flood retire; nothing stays blocked.
  EXPECT_TRUE(Eventually([&] { return agent.Stats().threads <= baseline.threads; }, kWorkerRetire))
      << agent.Stats().threads << " threads, " << baseline.threads << " before the flood";
  EXPECT_TRUE(HasAction(module.Check("after", "192.0.2.3"), "ZLK_OK"));
  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.WaitExit(), 0) << agent.Stderr();
}

// The agent's descriptor limit is what it inherits: under systemd, the unit's LimitNOFILE
// (soft 1024 by default). A flood beyond it makes accept fail for a while; the listener
// backs off and keeps going, so later clients are only delayed, never refused.
TEST(FloodFaults, FloodBeyondTheDescriptorLimitDelaysButNeverStopsTheListener) {
  constexpr rlim_t kAgentLimit = 256;
  constexpr size_t kFlood = 1000;
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  if (ours.rlim_cur < kFlood + 256) GTEST_SKIP() << "the test itself needs more descriptors";
  AgentProcess agent;
  agent.Set("module_in_timeout", "2");
  rlimit low = ours;
  low.rlim_cur = kAgentLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const bool started = agent.Start();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);
  ASSERT_TRUE(started) << agent.Stderr();
  ModuleClient module(agent.ModuleSocket(), agent.Key());
  const e2e::ProcessStats baseline = agent.Stats();

  Connections idle;
  ASSERT_EQ(idle.Open(agent.ModuleSocket(), kFlood), kFlood);
  ASSERT_TRUE(agent.WaitForLog("too many open files", 1, 20s)) << agent.Log();
  // Queued behind the flood: answered once the deadline has freed enough descriptors
  // (about kFlood / kAgentLimit rounds of two seconds).
  const auto start = Clock::now();
  EXPECT_TRUE(HasAction(module.Send(module.Make("check", "late", "192.0.2.5"), 60s), "ZLK_OK"));
  EXPECT_LT(ElapsedMs(start), 2000 * (static_cast<long long>(kFlood / kAgentLimit) + 2) + 10000);
  ASSERT_TRUE(Eventually([&] { return idle.ClosedByPeer(kFlood) == kFlood; }, 60s))
      << idle.ClosedByPeer(kFlood) << " of " << kFlood << " closed";
  EXPECT_TRUE(Eventually([&] { return agent.Stats().OtherFds() <= baseline.OtherFds(); }, 20s));
  EXPECT_TRUE(HasAction(module.Check("after", "192.0.2.6"), "ZLK_OK"));
  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.WaitExit(), 0) << agent.Stderr();
}

// What a run of reloads under load saw.
struct ReloadRun {
  int replies = 0, hung = 0, broken = 0;
  e2e::ProcessStats quiet;  // after the load stopped, one more reload and one request
  std::string threads;
};

// `reloads` SIGHUPs while checks and failures stream in on connections of their own (a
// few hundred a second), each new agent probed; then the load stops, one more reload
// and one request bring the agent to a quiet state, whose figures are taken.
// Here only leaks are judged (reload_faults_test holds that no request meets a missing
// socket or goes unanswered); what must never happen is a reply that is not whole or a
// connection left hanging.
ReloadRun reloadUnderLoad(AgentProcess& agent, LogTail& starts, int reloads) {
  ModuleClient module(agent.ModuleSocket(), agent.Key());
  std::atomic<bool> stop{false};
  std::atomic<int> replies{0}, hung{0}, broken{0};
  std::vector<std::thread> load;
  for (int k = 0; k < 2; ++k) {
    load.emplace_back([&, k] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string user = "load" + std::to_string(k) + "-" + std::to_string(i % 50);
        const auto start = Clock::now();
        auto reply = k == 0 ? module.Send(module.Make("check", user, "192.0.2.9"), 10s)
                            : module.Send(module.Make("failed", user, "192.0.2.9", {"fp"}), 10s);
        if (!reply) {
          // A connect failure comes at once; a connection that stayed open is a hang.
          if (ElapsedMs(start) >= 9000) ++hung;
        } else if (!reply->empty()) {
          ++(HasAction(reply, "ZLK_OK") || HasAction(reply, "ZLK_BLOCKED") ? replies : broken);
        }
        std::this_thread::sleep_for(2ms);  // pacing only: the log grows with every request
      }
    });
  }
  auto reload = [&] {
    const int before = starts.Count();
    return agent.Signal(SIGHUP) && Eventually([&] { return starts.Count() == before + 1; }, 20s);
  };
  for (int i = 0; i < reloads; ++i) {
    EXPECT_TRUE(reload()) << "reload " << i << ": " << agent.Stderr();
    const auto start = Clock::now();
    auto reply = module.Send(module.Make("check", "probe", "192.0.2.10"), 10s);
    EXPECT_TRUE(HasAction(reply, "ZLK_OK") || HasAction(reply, "ZLK_BLOCKED"))
        << "reload " << i << ": " << reply.value_or("(no connection)");
    EXPECT_LT(ElapsedMs(start), 10000);
  }
  stop = true;
  for (auto& t : load) t.join();

  ReloadRun run{replies.load(), hung.load(), broken.load(), {}, {}};
  EXPECT_TRUE(reload());
  EXPECT_TRUE(HasAction(module.Check("quiet", "192.0.2.1"), "ZLK_OK"));
  run.quiet = agent.Stats();
  run.threads = ThreadNames(agent.Pid());
  return run;
}

TEST(FloodFaults, HundredReloadsUnderLoadLeakNothing) {
  AgentProcess agent;
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  LogTail starts(agent.LogPath(), "Starting zelkora-pam");
  ASSERT_EQ(starts.Count(), 1);

  // A few cycles first: what the process keeps for good (the store library's background
  // thread, once a compaction was due) is then part of the baseline.
  const ReloadRun warm = reloadUnderLoad(agent, starts, 5);
  const ReloadRun run = reloadUnderLoad(agent, starts, 100);
  EXPECT_GT(run.replies, 100);
  EXPECT_EQ(run.broken + warm.broken, 0);
  EXPECT_EQ(run.hung + warm.hung, 0);
  // A compaction the store runs in the background after an open holds a file and its
  // thread for a moment; a leak would be there to stay (and grow with the cycles). The
  // store's table descriptors follow the number of tables, which the load changes; one
  // left on a table that compaction deleted would be a leak.
  e2e::ProcessStats now = run.quiet;
  EXPECT_TRUE(Eventually(
      [&] {
        now = agent.Stats();
        return now.OtherFds() <= warm.quiet.OtherFds() && now.deletedFds == 0 &&
               now.threads <= warm.quiet.threads;
      },
      10s))
      << "after 100 reloads " << now.OtherFds() << " descriptors besides " << now.tableFds << " on tables, "
      << now.deletedFds << " on deleted files, and " << now.threads << " threads ("
      << ThreadNames(agent.Pid()) << "); after 5: " << warm.quiet.OtherFds() << " besides "
      << warm.quiet.tableFds << " on tables, and " << warm.quiet.threads << " (" << warm.threads << ")";
  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.WaitExit(), 0) << agent.Stderr();
}

}  // namespace
}  // namespace zlk::faults
