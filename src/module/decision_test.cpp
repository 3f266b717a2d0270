/*
 * Runs module requests through ProcessModuleRequest and ExplainCheck and checks the reply, the
 * store writes, the statistics, the counters and the log lines. DecisionTest works on doubles:
 * each test sets the lock bits, the blocklist verdict or the IP-list answer first, sends a
 * request, then reads what the doubles recorded. RealStoreDecisionTest opens a real lockout store
 * on a fake clock, so there locks come from recorded failures and end when the test advances the
 * time. Both fixtures take their context and its parts from ModuleParts, and a test that points
 * the context at a local object must keep that object alive for its requests.
 */
#include "module/decision.hpp"

#include <gtest/gtest.h>

#include <future>

#include "metrics/metrics.hpp"
#include "module/response.hpp"
#include "module/test_doubles.hpp"
#include "module/test_peers.hpp"
#include "platform/bounded_lookup.hpp"
#include "store/database.hpp"
#include "testing/fake_clock.hpp"
#include "testing/iplist_peer.hpp"
#include "testing/log_capture.hpp"
#include "testing/module_context.hpp"
#include "testing/silent_resolver.hpp"
#include "testing/temp_dir.hpp"
#include "whitelist/to_ip.hpp"

namespace zlk::module {
namespace {

using testdoubles::FakeBlocklist;
using testdoubles::RecordingStats;
using testdoubles::RecordingStore;
using testing::IPListPeer;

// The action is written out here instead of taken from the constant the decision uses, so a
// changed action text shows up as a mismatch.
std::string blockedReply(const std::string& message) {
  return Response{"ZLK_BLOCKED", message}.MarshalJSON();
}

// Keeps the step names in the order they were told and drops their texts, so tests can check which
// step came first and last without depending on wording.
struct StepNames final : Trace {
  void Step(std::string_view name, std::string) override { names.emplace_back(name); }
  std::vector<std::string> names;
};

// The counters are reached through metrics::Agent() and not through the fixture, so a total may
// include counts from earlier tests. Compare a value taken before a call with one taken after it,
// not with a fixed number.
uint64_t checksCounted() {
  const metrics::AgentMetrics& m = metrics::Agent();
  return m.checkOk.Value() + m.checkBlockedAccount.Value() + m.checkBlockedIP.Value() +
         m.checkBlockedPair.Value() + m.checkBlockedBlocklist.Value() + m.checkFailure.Value() +
         m.checkBlockedNet.Value();
}

class DecisionTest : public ::testing::Test, protected testing::ModuleParts {
 protected:
  void SetUp() override {
    InitResponses();
    // A timeout above zero puts the blocklist in effect; CheckBlocklistOff sets it to 0 to switch
    // the queries off.
    cfg.RBLTimeout = 1;
    // Stands in for name resolution: one name gives an address, one gives no address, and other
    // text passes through unchanged as if it were already an IP. The deadline is ignored, so tests
    // of the time limit install their own function.
    ctx.toIP = [](std::string_view host, TimePoint) -> std::string {
      if (host == "mail.example.test") return "198.51.100.7";
      if (host == "nowhere.invalid") return "";
      return std::string(host);
    };
  }

  // Hash, Timestamp and Timeout stay unset. A "failed" built here therefore records nothing until
  // the test fills Hash, and the host lookup gets the agent's own limit.
  Request request(std::string type, std::string user = "bob", std::string host = "192.0.2.10") {
    Request r;
    r.Type = std::move(type);
    r.Service = "sshd";
    r.User = std::move(user);
    r.Host = std::move(host);
    return r;
  }

  testing::LogCapture logs;
};

// Walks the order in which check() lets one finding replace another. The bits are 1 account, 2 IP,
// 4 account and IP pair, 32 network, and a case adds them up: 34 is network plus IP, where the
// network text is set first and the IP text then replaces it. A blocklist hit is tested last and
// replaces them all, while a white IP returns before locks or blocklist are looked at.
TEST_F(DecisionTest, CheckPrecedence) {
  const std::string ul = "[ZLK_UL] The account bob has been temporarily locked by Zelkora PAM(192.0.2.10)";
  const std::string ipl = "[ZLK_IPL] The IP 192.0.2.10 has been locked by Zelkora PAM";
  const std::string ipul = "[ZLK_IPUL] The account bob has been locked for the attacker IP 192.0.2.10";
  const std::string rblMsg = "[ZLK_RBL] The IP 192.0.2.10 has been locked due to Zelkora RBL";
  const std::string netl = "[ZLK_NETL] The network 192.0.2.0/24 has been locked by Zelkora PAM";
  cfg.NetLock.Prefix4 = 24;
  struct Case {
    std::string name;
    int bits;
    bool listed;
    bool white;
    std::string reply;
    bool rblAsked;
  };
  const std::vector<Case> cases = {
      {"nothing", 0, false, false, ResponseOK(), true},
      {"account", 1, false, false, blockedReply(ul), true},
      {"ip", 2, false, false, blockedReply(ipl), true},
      {"pair", 4, false, false, blockedReply(ipul), true},
      {"ip over account", 3, false, false, blockedReply(ipl), true},
      {"pair over account", 5, false, false, blockedReply(ipul), true},
      {"pair over all", 7, false, false, blockedReply(ipul), true},
      {"net", 32, false, false, blockedReply(netl), true},
      {"net over account", 33, false, false, blockedReply(netl), true},
      {"ip over net", 34, false, false, blockedReply(ipl), true},
      {"pair over net", 36, false, false, blockedReply(ipul), true},
      {"blocklist alone", 0, true, false, blockedReply(rblMsg), true},
      {"blocklist over locks", 7, true, false, blockedReply(rblMsg), true},
      {"white beats everything", 7, true, true, ResponseOK(), false},
  };
  for (const auto& c : cases) {
    // A new double for each case makes the expected query counts start from zero. ctx.rbl points
    // at it only while the case runs, so a request added after the loop needs ctx.rbl set again.
    FakeBlocklist caseRbl;
    caseRbl.Set(c.listed);
    ctx.rbl = &caseRbl;
    store.ForceBits(c.bits);
    zidoPeer.SetDefaultCategory(c.white ? IPListPeer::kWhite : IPListPeer::kNotFound);
    EXPECT_EQ(ProcessModuleRequest(ctx, request("check"), "sshd"), c.reply) << c.name;
    // The blocklist is queried once even when a lock already refuses the login; only the white
    // case, which returns earlier, leaves it at zero.
    EXPECT_EQ(caseRbl.Checked().size(), c.rblAsked ? 1u : 0u) << c.name;
    EXPECT_EQ(caseRbl.Counted().size(), c.rblAsked ? 1u : 0u) << c.name;

    // The explanation is the same decision: the same reply, asking the same peers when
    // live, but counting nothing.
    StepNames steps;
    // Taken after the real check, which does count, so that the comparison below covers the
    // explanation alone.
    const uint64_t counted = checksCounted();
    EXPECT_EQ(ExplainCheck(ctx, "bob", "192.0.2.10", true, steps), c.reply) << c.name;
    // The live explanation queries the blocklist a second time, so Checked grows from 1 to 2,
    // while Counted stays at 1 because CountResult is skipped when there is a trace.
    EXPECT_EQ(caseRbl.Checked().size(), c.rblAsked ? 2u : 0u) << c.name;
    EXPECT_EQ(caseRbl.Counted().size(), c.rblAsked ? 1u : 0u) << c.name;
    EXPECT_EQ(checksCounted(), counted) << c.name;
    EXPECT_EQ(steps.names.front(), "ip-list") << c.name;
    // The last step is added by ExplainCheck itself after check() has returned, so it is there for
    // the white case too, which leaves check() early.
    EXPECT_EQ(steps.names.back(), "answer") << c.name;
  }
  EXPECT_TRUE(store.Writes().empty()) << "a check writes nothing";
  EXPECT_TRUE(stats.Calls().empty()) << "a check records no statistics";
}

// A lock shared by another host gets the reply of the local lock of its kind, and a log
// line that says where it came from; a local lock says nothing of the kind.
TEST_F(DecisionTest, SharedLockRepliesAsTheLocalOneAndSaysSo) {
  const std::string ul = "[ZLK_UL] The account bob has been temporarily locked by Zelkora PAM(192.0.2.10)";
  const std::string ipl = "[ZLK_IPL] The IP 192.0.2.10 has been locked by Zelkora PAM";
  struct Case {
    const char* name;
    int bits;
    std::string reply;
    const char* logged;  // "" for no line
  };
  // A shared bit is set together with the plain bit of its kind. The plain bit picks the message
  // and the shared bit only adds the log line, so "shared ip" and "local ip" expect the same
  // reply.
  const Case cases[] = {
      {"shared ip", store::LockStatusIP | store::LockStatusSharedIP, blockedReply(ipl), "(ip)"},
      {"shared account", store::LockStatusUser | store::LockStatusSharedUser, blockedReply(ul), "(account)"},
      {"local ip", store::LockStatusIP, blockedReply(ipl), ""},
  };
  zidoPeer.SetDefaultCategory(IPListPeer::kNotFound);
  for (const Case& c : cases) {
    // Without clearing, the line logged for an earlier shared case would still be found in the
    // local case, which expects none.
    logs.Clear();
    store.ForceBits(c.bits);
    EXPECT_EQ(ProcessModuleRequest(ctx, request("check"), "sshd"), c.reply) << c.name;
    const bool said = logs.Contains("login refused by a lock from another host");
    EXPECT_EQ(said, *c.logged != '\0') << c.name << logs.Text();
    if (*c.logged) {
      EXPECT_TRUE(logs.Contains(c.logged)) << c.name << logs.Text();
    }
  }
}

// The reply depends on the listed flag alone. The lookup error goes to CountResult, which is where
// the double picks up the text compared here.
TEST_F(DecisionTest, CheckBlocklistErrorAloneNeverBlocks) {
  rbl.Set(false, Error("lookup 10.2.0.192.bl.test: i/o timeout"));
  EXPECT_EQ(ProcessModuleRequest(ctx, request("check"), "sshd"), ResponseOK());
  EXPECT_EQ(rbl.Counted(), std::vector<std::string>{"lookup 10.2.0.192.bl.test: i/o timeout"});
}

// Covers both ways the blocklist can be out of effect, a zero timeout and no blocklist object. The
// double is set to listed, so a query made by mistake would turn the reply into a refusal.
TEST_F(DecisionTest, CheckBlocklistOff) {
  rbl.Set(true);
  cfg.RBLTimeout = 0;
  EXPECT_EQ(ProcessModuleRequest(ctx, request("check"), "sshd"), ResponseOK());
  cfg.RBLTimeout = 1;
  ctx.rbl = nullptr;
  EXPECT_EQ(ProcessModuleRequest(ctx, request("check"), "sshd"), ResponseOK());
  EXPECT_TRUE(rbl.Checked().empty());
}

// When the lock state can't be read, check() answers failure at once. The blocklist would have
// refused this IP, but that step comes later and is not reached.
TEST_F(DecisionTest, CheckLockFailureAnswersFailure) {
  store.FailCheck(Error("database: closed"));
  rbl.Set(true);
  EXPECT_EQ(ProcessModuleRequest(ctx, request("check"), "sshd"), ResponseFailure());
  EXPECT_TRUE(logs.Contains("check lock: database: closed")) << logs.Text();
  EXPECT_TRUE(rbl.Checked().empty());
}

// An IP-list query that fails is logged and the check goes on to the locks, so the IP lock still
// refuses the login. The second request shows that the error is logged for each check and not just
// for the first.
TEST_F(DecisionTest, CheckWithoutIPListService) {
  testing::ZidoIPList missing(iplist::QueryOptions{.socketPath = dir.File("missing.sock")});
  ctx.iplist = &missing;
  store.ForceBits(store::LockStatusIP);
  EXPECT_EQ(ProcessModuleRequest(ctx, request("check"), "sshd"),
            blockedReply("[ZLK_IPL] The IP 192.0.2.10 has been locked by Zelkora PAM"));
  ProcessModuleRequest(ctx, request("check"), "sshd");
  int lines = 0;
  for (const auto& l : logs.Lines()) lines += l.find("failed to query zido: ") != std::string::npos;
  EXPECT_EQ(lines, 2) << logs.Text();
}

// The store and the reply get the resolved address, not the host name. A name that gives no
// address leaves the IP empty, and the account is still checked.
TEST_F(DecisionTest, ClientIPComesFromHost) {
  store.ForceBits(store::LockStatusIP);
  EXPECT_EQ(ProcessModuleRequest(ctx, request("check", "bob", "mail.example.test"), "sshd"),
            blockedReply("[ZLK_IPL] The IP 198.51.100.7 has been locked by Zelkora PAM"));
  EXPECT_EQ(store.Calls().back(), "check ip=198.51.100.7 account=bob");

  // Earlier requests have already connected to the peer, so the test compares against the count at
  // this point instead of zero.
  int asked = zidoPeer.Connections();
  store.ForceBits(std::nullopt);
  EXPECT_EQ(ProcessModuleRequest(ctx, request("check", "bob", "nowhere.invalid"), "sshd"), ResponseOK());
  EXPECT_EQ(store.Calls().back(), "check ip= account=bob");
  EXPECT_EQ(zidoPeer.Connections(), asked) << "no IP: the IP-list service is not asked";
}

// The host's name resolves within the time limit the module states for the request, less
// a quarter of its timeout kept for the decision, whatever the request's type (the module
// waits for the close of a "failed" or "success" too), and never past the agent's own
// wait for a request.
TEST_F(DecisionTest, HostLookupDeadline) {
  // With the clock standing still, the deadline computed inside the call can be compared exactly
  // with one computed here from the same now.
  FakeClock clock;
  ScopedClock scoped(clock);
  const TimePoint now = clock.Now();
  const int64_t nowMs = UnixMillis(now);
  std::optional<TimePoint> asked;
  ctx.toIP = [&](std::string_view, TimePoint deadline) {
    asked = deadline;
    return std::string();
  };
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::string name;
    std::string type;
    int64_t inTimeout;
    std::optional<int64_t> timestamp, timeout;
    TimePoint want;
  };
  // The stated end is timestamp + timeout - timeout / 4. For "stated earlier" that is -200 + 1000
  // - 250 = 550 ms from now; for "only the reserve left" it is -750 + 1000 - 250 = 0, so the
  // deadline is now. A 60000 ms timeout would give 45 s and is cut to the agent's 5 s. A negative
  // timeout counts as 0, leaving the timestamp alone, and the extreme values hold only because the
  // sum is made in 128 bits.
  const std::vector<Case> cases = {
      {"own limit", "check", 5, std::nullopt, std::nullopt, now + seconds(5)},
      {"no own limit", "check", 0, std::nullopt, std::nullopt, now + kDefaultLookupLimit},
      {"stated earlier", "check", 5, nowMs - 200, 1000, now + milliseconds(550)},
      {"the module's default", "check", 5, nowMs, 2000, now + milliseconds(1500)},
      {"stated later", "check", 5, nowMs, 60000, now + seconds(5)},
      {"stated passed", "check", 5, nowMs - 2000, 1000, now},
      {"only the reserve left", "check", 5, nowMs - 750, 1000, now},
      {"stated far past", "check", 5, INT64_MIN, -1, now},
      {"negative timeout", "check", 5, nowMs + 100, -1000, now + milliseconds(100)},
      {"stated far future", "check", 5, INT64_MAX, INT64_MAX, now + seconds(5)},
      {"failed", "failed", 5, nowMs, 2000, now + milliseconds(1500)},
      {"failed, stated passed", "failed", 5, nowMs - 2000, 1000, now},
      {"success", "success", 5, nowMs, 2000, now + milliseconds(1500)},
      {"success, own limit first", "success", 1, nowMs, 2000, now + seconds(1)},
      {"failed, none stated", "failed", 3, std::nullopt, std::nullopt, now + seconds(3)},
  };
  for (const auto& c : cases) {
    cfg.ModuleInTimeout = c.inTimeout;
    Request r = request(c.type, "bob", "mail.example.test");
    if (c.timestamp) r.Timestamp = TimestampMS{*c.timestamp};
    if (c.timeout) r.Timeout = TimeoutMS{*c.timeout};
    // Cleared so that a case in which toIP is not called fails, instead of passing on the deadline
    // of the case before.
    asked.reset();
    ProcessModuleRequest(ctx, r, "sshd");
    ASSERT_TRUE(asked) << c.name;
    EXPECT_EQ(*asked, c.want) << c.name;
  }
}

// With the real resolution and a resolver that never answers, a "check" ends at its time
// limit and is answered as one without a client IP.
TEST_F(DecisionTest, SilentResolverCheckEndsAtItsLimit) {
  FakeClock clock;
  ScopedClock scoped(clock);
  zlk::testing::SilentResolver silent;
  platform::ScopedResolver scopedResolver(silent);
  ctx.toIP = whitelist::ToIP;
  cfg.ModuleInTimeout = 5;
  // The request blocks until the fake clock reaches its deadline, and this thread has to move that
  // clock, so the request runs on another one.
  auto reply = std::async(std::launch::async, [&] {
    return ProcessModuleRequest(ctx, request("check", "bob", "slow.example.test"), "sshd");
  });
  // The clock may move only once the request is waiting. Advanced earlier, the deadline would be
  // worked out from the later time and the 5 s step would already be spent, leaving the request
  // waiting.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(reply.get(), ResponseOK());
  EXPECT_EQ(store.Calls().back(), "check ip= account=bob");
  // The lookup outlives the request that gave up on it. It is let go and waited for here, before
  // the local resolver and clock are destroyed.
  silent.Release();
  platform::WaitLookupsIdleForTest();
}

TEST_F(DecisionTest, BlockedReplyEscapesTheAccount) {
  store.ForceBits(store::LockStatusUser);
  auto reply = ProcessModuleRequest(ctx, request("check", "a\"<b>&"), "sshd");
  ASSERT_TRUE(reply);
  EXPECT_EQ(
      *reply,
      R"J({"action":"ZLK_BLOCKED","message":"[ZLK_UL] The account a\"\u003cb\u003e\u0026 has been temporarily locked by Zelkora PAM(192.0.2.10)"})J");
}

// Each fingerprint gives one store write and one statistics entry, in request order. The source
// joins the request's service with the peer process name, hence "sshd[dovecot]" for service sshd
// and process dovecot.
TEST_F(DecisionTest, FailedRecordsEachFingerprintInOrder) {
  auto r = request("failed");
  r.Hash = std::vector<std::string>{"h1", "h2", "h3"};
  EXPECT_EQ(ProcessModuleRequest(ctx, r, "dovecot"), std::nullopt);
  EXPECT_EQ(store.Writes(), (std::vector<std::string>{"attempt ip=192.0.2.10 account=bob h1",
                                                      "attempt ip=192.0.2.10 account=bob h2",
                                                      "attempt ip=192.0.2.10 account=bob h3"}));
  EXPECT_EQ(stats.Calls(),
            (std::vector<std::string>{"fail sshd[dovecot] ip=192.0.2.10 account=bob detail=h1",
                                      "fail sshd[dovecot] ip=192.0.2.10 account=bob detail=h2",
                                      "fail sshd[dovecot] ip=192.0.2.10 account=bob detail=h3"}));
  EXPECT_EQ(zidoPeer.Connections(), 0) << "outcomes do not ask the IP-list service";
}

// A missing Hash and an empty one behave alike: the first returns early, the second has nothing to
// loop over.
TEST_F(DecisionTest, FailedWithoutFingerprintsRecordsNothing) {
  auto r = request("failed");
  EXPECT_EQ(ProcessModuleRequest(ctx, r, "sshd"), std::nullopt);
  r.Hash = std::vector<std::string>{};
  EXPECT_EQ(ProcessModuleRequest(ctx, r, "sshd"), std::nullopt);
  EXPECT_TRUE(store.Calls().empty());
  EXPECT_TRUE(stats.Calls().empty());
}

// A failed write is logged and the loop continues, so two fingerprints give two tries, two log
// lines and two statistics entries. No error reaches the module, since a "failed" gets no reply.
TEST_F(DecisionTest, FailedGoesOnAfterAWriteError) {
  store.FailWrites(Error("database: closed"));
  auto r = request("failed");
  r.Hash = std::vector<std::string>{"h1", "h2"};
  EXPECT_EQ(ProcessModuleRequest(ctx, r, "sshd"), std::nullopt);
  EXPECT_EQ(store.Writes().size(), 2u);
  EXPECT_EQ(stats.Calls().size(), 2u);
  int lines = 0;
  for (const auto& l : logs.Lines())
    lines += l.find("write filed attempt: database: closed") != std::string::npos;
  EXPECT_EQ(lines, 2);
}

// A cleared success gets no reply and is recorded with the fixed detail "e". If the store can't
// clear the failures, the reply is a failure and the method returns before the statistics, so the
// count stays at the 1 from the first request.
TEST_F(DecisionTest, Success) {
  EXPECT_EQ(ProcessModuleRequest(ctx, request("success"), "sshd"), std::nullopt);
  EXPECT_EQ(store.Writes(), std::vector<std::string>{"success ip=192.0.2.10 account=bob"});
  EXPECT_EQ(stats.Calls(), std::vector<std::string>{"ok sshd[sshd] ip=192.0.2.10 account=bob detail=e"});

  store.FailWrites(Error("database: closed"));
  EXPECT_EQ(ProcessModuleRequest(ctx, request("success"), "sshd"), ResponseFailure());
  EXPECT_TRUE(logs.Contains("write filed attempt: database: closed"));
  EXPECT_EQ(stats.Calls().size(), 1u) << "no statistics when clearing failed";
}

// Types are compared exactly, including case. Hash is filled so that "FAILED" taken for "failed"
// would leave writes and statistics behind.
TEST_F(DecisionTest, OtherTypesDoNothing) {
  for (std::string type : {"Check", "FAILED", "Success", "", "unlock"}) {
    auto r = request(type);
    r.Hash = std::vector<std::string>{"h1"};
    EXPECT_EQ(ProcessModuleRequest(ctx, r, "sshd"), std::nullopt) << type;
  }
  EXPECT_TRUE(store.Calls().empty());
  EXPECT_TRUE(stats.Calls().empty());
  EXPECT_EQ(zidoPeer.Connections(), 0);
  EXPECT_TRUE(logs.Lines().empty()) << logs.Text();
}

// The decision over the real lockout store (LevelDB on the file system).
class RealStoreDecisionTest : public ::testing::Test, protected testing::ModuleParts {
 protected:
  void SetUp() override {
    InitResponses();
    // An account locks at 3 failures and an IP at 5, each for 600 s. The gap lets a test lock the
    // account while the IP stays open, and the pair rule is off so that its message can't replace
    // the other two.
    cfg.UserLock = {.Timeout = 600, .Attempts = 3, .Period = 300, .WhitelistFileName = ""};
    cfg.IPLock = {.Timeout = 600, .Attempts = 5, .Period = 300, .WhitelistFileName = ""};
    cfg.UserIPLock.LockConfig = {.Timeout = 0, .Attempts = 0, .Period = 0, .WhitelistFileName = ""};
    cfg.UserIPLock.AutowhitelistTimeout = 0;
    auto opened = OpenStore(clock);
    ASSERT_TRUE(opened) << opened.error().Message();
    db = std::move(*opened);
  }
  void TearDown() override {
    // db is still null when opening failed in SetUp. Some tests close the store themselves, so the
    // result of this close is ignored.
    if (db) (void)db->Close();
  }
  // An empty list leaves Hash unset, which is what a "check" or "success" carries; pass
  // fingerprints only for "failed".
  Request request(std::string type, std::vector<std::string> hash = {}, std::string host = "192.0.2.10") {
    Request r;
    r.Type = std::move(type);
    r.Service = "dovecot";
    r.User = "bob";
    r.Host = std::move(host);
    if (!hash.empty()) r.Hash = std::move(hash);
    return r;
  }
  std::optional<std::string> decide(const Request& r) { return ProcessModuleRequest(ctx, r, "dovecot"); }

  testing::LogCapture logs;
  FakeClock clock;
  std::unique_ptr<store::Database> db;
};

TEST_F(RealStoreDecisionTest, FailuresLockTheAccount) {
  // A repeated fingerprint counts once.
  EXPECT_EQ(decide(request("failed", {"h1", "h1", "h1"})), std::nullopt);
  // The three equal fingerprints make one failure out of the 3 allowed, so the account is still
  // open.
  EXPECT_EQ(decide(request("check")), ResponseOK());
  EXPECT_EQ(decide(request("failed", {"h2", "h3"})), std::nullopt);
  // Asked from an address with no failures, so the refusal can come only from the account's lock.
  EXPECT_EQ(decide(request("check", {}, "203.0.113.5")),
            blockedReply("[ZLK_UL] The account bob has been temporarily locked by Zelkora PAM(203.0.113.5)"));
  // The statistics keep repeats that the lock count leaves out: 3 entries from the first request
  // and 2 from the second.
  EXPECT_EQ(stats.Calls().size(), 5u);
  // The lock ends with its time-out.
  clock.Advance(std::chrono::seconds(601));
  EXPECT_EQ(decide(request("check")), ResponseOK());
}

// The success sets the account's count back, so h3 and h4 make 2 of 3 and the check passes, and h5
// locks it. The IP's count is not reset: h1 to h5 are its 5 failures.
TEST_F(RealStoreDecisionTest, SuccessClearsTheAccount) {
  EXPECT_EQ(decide(request("failed", {"h1", "h2"})), std::nullopt);
  EXPECT_EQ(decide(request("success")), std::nullopt);
  EXPECT_EQ(decide(request("failed", {"h3", "h4"})), std::nullopt);
  EXPECT_EQ(decide(request("check")), ResponseOK());
  EXPECT_EQ(decide(request("failed", {"h5"})), std::nullopt);
  // The account is locked again, and the IP's fifth failure locked the IP too: the IP
  // message wins over the account message.
  EXPECT_EQ(decide(request("check", {}, "203.0.113.5")),
            blockedReply("[ZLK_UL] The account bob has been temporarily locked by Zelkora PAM(203.0.113.5)"));
  EXPECT_EQ(decide(request("check")),
            blockedReply("[ZLK_IPL] The IP 192.0.2.10 has been locked by Zelkora PAM"));
}

// Every spelling of one client's address is one subject, and the network rule refuses a
// new address of a locked /64 with the network's message.
TEST_F(RealStoreDecisionTest, SpellingsOfOneAddressAndTheNetworkRule) {
  // The limits change here, so the store from SetUp is closed and another is opened under a new
  // path, free of earlier state. UseDatabase must follow, because the context would otherwise
  // still refer to the store that the assignment to db replaces.
  ASSERT_TRUE(db->Close());
  // With the account rule off, the refusals below come from the address and network rules alone.
  cfg.UserLock = {.Timeout = 0, .Attempts = 0, .Period = 0, .WhitelistFileName = ""};
  cfg.IPLock.Attempts = 3;
  cfg.NetLock.LockConfig = {.Timeout = 600, .Attempts = 5, .Period = 300, .WhitelistFileName = ""};
  cfg.Database = dir.File("db2");
  auto opened = store::DatabaseOpen(std::make_shared<const config::Config>(cfg),
                                    store::DatabaseOptions{.clock = &clock});
  ASSERT_TRUE(opened) << opened.error().Message();
  db = std::move(*opened);
  UseDatabase(*db);
  // The real conversion is needed here: it is what turns the different spellings into one text.
  ctx.toIP = whitelist::ToIP;
  const uint64_t refusedBefore = metrics::Agent().checkBlockedNet.Value();
  EXPECT_EQ(decide(request("failed", {"h1"}, "2001:DB8:0:0:0:0:0:7")), std::nullopt);
  EXPECT_EQ(decide(request("failed", {"h2"}, "2001:db8::7%eth0")), std::nullopt);
  EXPECT_EQ(decide(request("failed", {"h3"}, "2001:0db8::0007")), std::nullopt);
  // The three spellings add up to 3 failures of 2001:db8::7, which locks the address. The network
  // has 3 of its 5 by now, so the address message is the one expected.
  EXPECT_EQ(decide(request("check", {}, "2001:db8::7")),
            blockedReply("[ZLK_IPL] The IP 2001:db8::7 has been locked by Zelkora PAM"));
  EXPECT_EQ(decide(request("failed", {"h4"}, "2001:db8::8")), std::nullopt);
  EXPECT_EQ(decide(request("failed", {"h5"}, "2001:db8::9")), std::nullopt);
  // This address has no failures of its own. The network reached 5 with three from ::7 and one
  // each from ::8 and ::9.
  EXPECT_EQ(decide(request("check", {}, "2001:DB8::ABCD")),
            blockedReply("[ZLK_NETL] The network 2001:db8::/64 has been locked by Zelkora PAM"));
  // Only the last check was refused by the network; the one for ::7 was counted as an IP refusal.
  EXPECT_EQ(metrics::Agent().checkBlockedNet.Value(), refusedBefore + 1);
  // IPv4-mapped is the IPv4 address.
  EXPECT_EQ(decide(request("failed", {"a", "b", "c"}, "::ffff:192.0.2.44")), std::nullopt);
  EXPECT_EQ(decide(request("check", {}, "192.0.2.44")),
            blockedReply("[ZLK_IPL] The IP 192.0.2.44 has been locked by Zelkora PAM"));
  // The statistics see the one text too.
  EXPECT_EQ(stats.Calls()[0], "fail dovecot[dovecot] ip=2001:db8::7 account=bob detail=h1");
  EXPECT_EQ(stats.Calls()[1], "fail dovecot[dovecot] ip=2001:db8::7 account=bob detail=h2");
}

// With the store closed, "check" and "success" both answer failure, while "failed" gives no reply
// as usual and shows the error only in the log. The single statistics entry comes from that
// "failed", as the success returned before recording one.
TEST_F(RealStoreDecisionTest, ClosedStore) {
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(decide(request("check")), ResponseFailure());
  EXPECT_TRUE(logs.Contains("check lock: database: closed")) << logs.Text();
  EXPECT_EQ(decide(request("success")), ResponseFailure());
  EXPECT_EQ(decide(request("failed", {"h1"})), std::nullopt);
  EXPECT_TRUE(logs.Contains("write filed attempt: database: closed")) << logs.Text();
  EXPECT_EQ(stats.Calls().size(), 1u) << "the failed attempt still counts in the statistics";
}

}  // namespace
}  // namespace zlk::module
