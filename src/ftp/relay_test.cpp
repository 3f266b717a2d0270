/*
 * Drives the FTP relay end to end over Unix sockets: a client sends a login to a real ConnServer,
 * the checks run against test doubles and played peers, and a login that passes them reaches a
 * played cPanel. A test first arranges the store, the lists, the clock or cPanel's reply, then
 * compares the client's answer with what the store, statistics, syslog, log and metrics recorded.
 * The service reads the fixture's relay and ctx on each login, so tests change settings between
 * logins without a restart. A double that lives only inside a test must be taken out of ctx again
 * before it is destroyed.
 */
#include "ftp/relay.hpp"

#include <gtest/gtest.h>
#include <syslog.h>

#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "ftp/fingerprint.hpp"
#include "ftp/message.hpp"
#include "metrics/metrics.hpp"
#include "module/test_doubles.hpp"
#include "module/test_peers.hpp"
#include "net/conn_server.hpp"
#include "net/listener.hpp"
#include "net/serve_loop.hpp"
#include "platform/bounded_lookup.hpp"
#include "platform/syslog_path.hpp"
#include "store/database.hpp"
#include "testing/fake_clock.hpp"
#include "testing/iplist_peer.hpp"
#include "testing/log_capture.hpp"
#include "testing/module_context.hpp"
#include "testing/silent_resolver.hpp"
#include "testing/syslog_peer.hpp"
#include "testing/temp_dir.hpp"
#include "whitelist/to_ip.hpp"

namespace zlk::ftp {
namespace {

using module::testdoubles::FakeBlocklist;
using module::testdoubles::RecordingStats;
using module::testdoubles::RecordingStore;
using module::testpeers::CPanelPeer;
using module::testpeers::UnixClient;
using testing::IPListPeer;
using testing::SyslogPeer;

// Distinctive enough to search for: PasswordNeverLogged looks for this exact text in the records.
constexpr std::string_view kPassword = "S3cr3t-Pa55word";

// Values go in unescaped. An empty account or password gives a message that the relay closes
// without a reply; an empty peer gives a login whose blocklist check is skipped.
std::string loginMessage(std::string_view account = "bob", std::string_view password = kPassword,
                         std::string_view peer = "192.0.2.10") {
  return fmt::format("account:{}\npassword:{}\npeer:{}\nend\n", account, password, peer);
}

// Polls on real time (at most 20 s) until `done` holds: the peers count on threads of their own.
template <typename Pred>
void pollUntil(Pred done) {
  // The steady clock keeps this limit running while a FakeClock stands still. Giving up is silent,
  // so callers assert the condition again afterwards.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// One agent's FTP side: the FTP socket served by a real ConnServer as the agent serves it, cPanel's socket,
// the IP-list service and syslog played by test peers.
class RelayTest : public ::testing::Test, protected testing::ModuleParts {
 protected:
  void SetUp() override {
    cfg.CPanelFtpAuthOutSocket = dir.File("cpanel.sock");
    cfg.CPanelFtpAuthOutTimeout = 2;
    cfg.CPanelFtpAuthInTimeout = 5;
    // 0 sets no time-limit entry, so the checks alone decide; a name lookup then falls back to
    // module::kDefaultLookupLimit.
    cfg.CPanelFtpAuthCheckTimeout = 0;
    // Must stay above 0 for the blocklist to be asked at all.
    cfg.RBLTimeout = 1;
    // RecordsCPanelVerdicts computes its expected fingerprint with this same text, so the two must
    // change together.
    cfg.SharedKey = "test-shared-key";
    relay.agent = &ctx;
    relay.serving = &server;
    // The syslog peer and the path override are members, built before SetUp runs, so the writer
    // connects to the test's socket.
    auto w = platform::SyslogWriter::Dial(LOG_AUTHPRIV, "pam_zelkora");
    ASSERT_TRUE(w) << w.error().Message();
    syslog = std::move(*w);
    relay.syslog = syslog.get();
  }

  void serve() {
    auto l = net::Listener::ListenUnix(dir.File("ftp.sock"));
    ASSERT_TRUE(l) << l.error().Message();
    // A non-empty accept list is also how login() knows that serving has begun.
    server.SetAcceptList({{dir.File("ftp.sock"), *l}});
    ASSERT_TRUE(server.Serve(dir.File("ftp.sock"), CPanelFtpAuthService(relay)));
  }

  // Sends `msg` as the FTP daemon and returns what came back before the close.
  std::string login(const std::string& msg) {
    // Tests that open a UnixClient themselves must call serve() first; the others get it here on
    // their first login.
    if (server.AcceptList().empty()) serve();
    UnixClient c(dir.File("ftp.sock"));
    EXPECT_TRUE(c.Connected());
    EXPECT_TRUE(c.Send(msg));
    // The relay records the verdict and the latency before it releases the connection, so once
    // this returns a test can check them without waiting.
    auto got = c.ReadToEnd();
    EXPECT_TRUE(got) << "connection stayed open";
    // "" means closed without a reply, so a connection that never closed needs a different value.
    return got.value_or("<open>");
  }

  // The checks would refuse, if they finished; the IP-list service holds them instead.
  void checksHangPastAOneSecondLimit() {
    cfg.CPanelFtpAuthCheckTimeout = 1;
    store.ForceBits(store::LockStatusUser);
    zidoPeer.SetMode(IPListPeer::Mode::kHang);
  }

  void TearDown() override {
    // The checks still waiting on a hanging service end now, and any still to ask get an answer.
    zidoPeer.SetMode(IPListPeer::Mode::kAnswer);
    zidoPeer.HangUp();
    // Listeners go first, so that no new connection comes in while the open ones are being closed.
    server.CloseListeners();
    server.CloseConnections();
  }

  testing::LogCapture logs;
  SyslogPeer syslogPeer{dir.File("log")};
  platform::ScopedSyslogSocketPath syslogPath{dir.File("log")};
  std::unique_ptr<platform::SyslogWriter> syslog;
  // Declared before `server` and so destroyed after it: the service's handlers hold a reference to
  // this object.
  Relay relay;
  net::ConnServer server;
};

TEST_F(RelayTest, RecordsCPanelVerdicts) {
  // `writes` and `stats` are the complete expected calls in their recorded text form, so an extra
  // call fails the case as well as a missing one.
  struct Case {
    std::string reply;
    std::vector<std::string> writes;
    std::vector<std::string> stats;
    bool badResponse;
  };
  // Computed with the function itself: the test checks that the relay passes the right key,
  // account and password, not the digest's value.
  const std::string fp = hmacFingerprint("test-shared-key", "bob", kPassword);
  // The unknown key "extra" is handed back but ignored for the verdict. "no verdict here" has no
  // colon, so AuthOk stays empty and ends in the same error branch as 2.
  const std::vector<Case> cases = {
      {"auth_ok:1\nend\n",
       {"success ip=192.0.2.10 account=bob"},
       {"ok cpanel_ftp_auth[ftp_test] ip=192.0.2.10 account=bob detail=e"},
       false},
      {"auth_ok:0\nend\n",
       {"attempt ip=192.0.2.10 account=bob " + fp},
       {"fail cpanel_ftp_auth[ftp_test] ip=192.0.2.10 account=bob detail=" + fp},
       false},
      {"auth_ok:-1\nextra:line\nend\n",
       {"attempt ip=192.0.2.10 account=bob " + fp},
       {"fail cpanel_ftp_auth[ftp_test] ip=192.0.2.10 account=bob detail=" + fp},
       false},
      {"auth_ok:2\nend\n", {}, {}, true},
      {"no verdict here\nend\n", {}, {}, true},
  };
  CPanelPeer cpanel(cfg.CPanelFtpAuthOutSocket);
  serve();
  for (const auto& c : cases) {
    // A new store and new statistics for each reply, so the lists compared below hold this login's
    // calls alone.
    RecordingStore caseStore;
    RecordingStats caseStats;
    ctx.db = &caseStore;
    ctx.stats = &caseStats;
    logs.Clear();
    cpanel.SetReply(c.reply);
    // A carriage return in the message is relayed as it came.
    std::string msg = "account:bob\npassword:" + std::string(kPassword) + "\npeer:192.0.2.10\nx:y\r\nend\n";
    EXPECT_EQ(login(msg), c.reply) << c.reply;
    EXPECT_EQ(cpanel.Received().back(), msg);
    EXPECT_EQ(caseStore.Writes(), c.writes) << c.reply;
    EXPECT_EQ(caseStats.Calls(), c.stats) << c.reply;
    EXPECT_EQ(logs.Contains("CPanel auth ftpd: bad auth response"), c.badResponse) << logs.Text();
  }
  // The last case's doubles are gone by now; ctx must not keep pointing at them.
  ctx.db = &store;
  ctx.stats = &stats;
}

TEST_F(RelayTest, VerdictsInTheRealStore) {
  // A copy taken after SetUp, so it keeps the socket path and the key; only the store's settings
  // differ.
  auto c = std::make_shared<config::Config>(cfg);
  c->Database = dir.File("db");
  c->UserLock = {.Timeout = 600, .Attempts = 2, .Period = 300, .WhitelistFileName = ""};
  // Zero limits keep the IP and pair locks out of play, so the account's count of 2 attempts alone
  // decides.
  c->IPLock = {.Timeout = 0, .Attempts = 0, .Period = 0, .WhitelistFileName = ""};
  c->UserIPLock.LockConfig = c->IPLock;
  c->UserIPLock.AutowhitelistTimeout = 0;  // a success would otherwise exempt the pair
  auto db = store::DatabaseOpen(c);
  ASSERT_TRUE(db) << db.error().Message();
  UseDatabase(**db);
  ctx.cfg = c.get();
  CPanelPeer cpanel(cfg.CPanelFtpAuthOutSocket);
  cpanel.SetReply("auth_ok:0\nend\n");
  // The same wrong password twice is one attempt.
  EXPECT_EQ(login(loginMessage("bob", "wrong-1")), "auth_ok:0\nend\n");
  EXPECT_EQ(login(loginMessage("bob", "wrong-1")), "auth_ok:0\nend\n");
  cpanel.SetReply("auth_ok:1\nend\n");
  EXPECT_EQ(login(loginMessage("bob", "right")), "auth_ok:1\nend\n");
  // All three logins reached cPanel: the repeated password has one fingerprint, so the account
  // stood at 1 of 2 attempts when the third came.
  EXPECT_EQ(cpanel.Connections(), 3);
  // A success cleared the account; two different wrong passwords lock it.
  cpanel.SetReply("auth_ok:-1\nend\n");
  // The success removed the earlier record of wrong-1, so this one counts as 1 and wrong-2 as 2,
  // which reaches the limit.
  login(loginMessage("bob", "wrong-1"));
  login(loginMessage("bob", "wrong-2"));
  EXPECT_EQ(login(loginMessage("bob", "right")), ResponseCPanelAuthFtpdReject);
  // Three from before plus the two wrong ones; the last login was refused before cPanel was asked,
  // though its password was right.
  EXPECT_EQ(cpanel.Connections(), 5);
  ASSERT_TRUE(syslogPeer.WaitFor(1));
  EXPECT_NE(syslogPeer.Records()[0].find(
                "[ZLK_UL] The account bob has been temporarily locked by Zelkora PAM(192.0.2.10)"),
            std::string::npos);
  // Serving ends before the database closes, because a handler still at work would use it.
  server.CloseListeners();
  server.CloseConnections();
  ASSERT_TRUE((*db)->Close());
}

// recordVerdict logs the failed write and goes on to the statistics, and cPanel's reply is already
// in hand, so only the store's record is lost.
TEST_F(RelayTest, StoreFailureStillRecordsStatisticsAndRelays) {
  CPanelPeer cpanel(cfg.CPanelFtpAuthOutSocket);
  cpanel.SetReply("auth_ok:0\nend\n");
  store.FailWrites(Error("database: closed"));
  EXPECT_EQ(login(loginMessage()), "auth_ok:0\nend\n");
  EXPECT_TRUE(logs.Contains("write filed attempt: database: closed"));
  EXPECT_EQ(stats.Calls().size(), 1u);
}

// One state of the checks and its outcome. `bits` is a mask of 1 account, 2 IP and 4 pair: 3 is
// account and IP, 6 is IP and pair, 7 is all three.
struct CheckCase {
  std::string name;
  int bits;
  bool listed;
  bool white;
  std::string peer;
  std::string tag;  // refusal tag, or "" when relayed
  // False where the checks end earlier, at a white IP or a lock, or where there is no IP to look
  // up.
  bool rblAsked;
};

TEST_F(RelayTest, CheckPrecedence) {
  // Together the rows fix the order: a white IP passes over locks and blocklist, then come the
  // account, IP and pair locks, and the blocklist is last.
  const std::vector<CheckCase> cases = {
      {"nothing", 0, false, false, "192.0.2.10", "", true},
      {"account", 1, false, false, "192.0.2.10",
       "[ZLK_UL] The account bob has been temporarily locked by Zelkora PAM(192.0.2.10)", false},
      {"ip", 2, false, false, "192.0.2.10", "[ZLK_IPL] The IP 192.0.2.10 has been locked by Zelkora PAM",
       false},
      {"pair", 4, false, false, "192.0.2.10",
       "[ZLK_IPUL] The account bob has been locked for the attacker IP 192.0.2.10", false},
      {"account over ip", 3, false, false, "192.0.2.10", "[ZLK_UL]", false},
      {"ip over pair", 6, false, false, "192.0.2.10", "[ZLK_IPL]", false},
      {"all three", 7, true, false, "192.0.2.10", "[ZLK_UL]", false},
      {"blocklist", 0, true, false, "192.0.2.10",
       "[ZLK_RBL] The IP 192.0.2.10 has been locked due to Zelkora RBL", true},
      {"white beats locks", 7, true, true, "192.0.2.10", "", false},
      {"no ip: no blocklist", 0, true, false, "", "", false},
  };
  // Without SetReply this peer answers "auth_ok:1", so that reply shows that a login was relayed.
  CPanelPeer cpanel(cfg.CPanelFtpAuthOutSocket);
  serve();
  // The syslog peer keeps the records of earlier cases, so each refusal waits for the next higher
  // total.
  int syslogSeen = 0;
  for (const auto& c : cases) {
    FakeBlocklist caseRbl;
    caseRbl.Set(c.listed);
    ctx.rbl = &caseRbl;
    store.ForceBits(c.bits);
    zidoPeer.SetDefaultCategory(c.white ? IPListPeer::kWhite : IPListPeer::kNotFound);
    // The peer and the store outlive the cases, so the counts are compared with their values
    // before this login.
    int before = cpanel.Connections();
    auto writesBefore = store.Writes().size();
    std::string reply = login(loginMessage("bob", kPassword, c.peer));
    if (c.tag.empty()) {
      EXPECT_EQ(reply, "auth_ok:1\nend\n") << c.name;
      EXPECT_EQ(cpanel.Connections(), before + 1) << c.name;
    } else {
      EXPECT_EQ(reply, ResponseCPanelAuthFtpdReject) << c.name;
      EXPECT_EQ(cpanel.Connections(), before) << c.name;
      EXPECT_EQ(store.Writes().size(), writesBefore) << c.name << ": a refusal records nothing";
      ASSERT_TRUE(syslogPeer.WaitFor(++syslogSeen)) << c.name;
      std::string rec = syslogPeer.Records().back();
      // The priority is facility times 8 plus severity: LOG_AUTHPRIV is 10 and LOG_ERR is 3, so 10
      // * 8 + 3 = 83.
      EXPECT_TRUE(rec.starts_with("<83>")) << rec;
      EXPECT_NE(rec.find("pam_zelkora[" + std::to_string(::getpid()) +
                         "]: pam_zelkora(cpanel_ftp_auth:auth): " + c.tag),
                std::string::npos)
          << c.name << ": " << rec;
    }
    EXPECT_EQ(caseRbl.Checked().size(), c.rblAsked ? 1u : 0u) << c.name;
    EXPECT_EQ(caseRbl.Counted().size(), c.rblAsked ? 1u : 0u) << c.name;
  }
  ctx.rbl = &rbl;
}

// Neither a failing IP-list service nor a failing lock query refuses a login: both errors are
// logged and the message still goes to cPanel.
TEST_F(RelayTest, FailuresOfTheChecksLetTheLoginGoOn) {
  CPanelPeer cpanel(cfg.CPanelFtpAuthOutSocket);
  store.FailCheck(Error("database: closed"));
  zidoPeer.SetMode(IPListPeer::Mode::kServiceError);
  EXPECT_EQ(login(loginMessage()), "auth_ok:1\nend\n");
  EXPECT_TRUE(logs.Contains("failed to query zido: lookup backend down"));
  EXPECT_TRUE(logs.Contains("check lock: database: closed"));
  EXPECT_EQ(cpanel.Connections(), 1);
}

TEST_F(RelayTest, BlocklistOffWhenNoCheckerOrNoTimeout) {
  CPanelPeer cpanel(cfg.CPanelFtpAuthOutSocket);
  // The blocklist would refuse this IP, so an accepted login shows that it was not asked.
  rbl.Set(true);
  cfg.RBLTimeout = 0;
  EXPECT_EQ(login(loginMessage()), "auth_ok:1\nend\n");
  // Back on, so that the missing checker is the only reason left for skipping the blocklist.
  cfg.RBLTimeout = 1;
  ctx.rbl = nullptr;
  EXPECT_EQ(login(loginMessage()), "auth_ok:1\nend\n");
  EXPECT_TRUE(rbl.Checked().empty());
}

// The refusal's syslog record quotes the account: what shows as nothing or reorders the
// text there is written as "_", as in the PAM module's record of the same refusal.
TEST_F(RelayTest, TheSyslogRecordHidesNothingOfTheName) {
  store.ForceBits(store::LockStatusUser);
  // Parsing replaces only bytes below 0x20 and 0x7f, so these characters survive in msg.Account
  // and are masked only when the record is written.
  const std::string name = "adm\xe2\x80\xaein\xe2\x80\x8b\xc2\x9b";  // U+202E, U+200B, a C1 control
  EXPECT_EQ(login(loginMessage(name)), ResponseCPanelAuthFtpdReject);
  ASSERT_TRUE(syslogPeer.WaitFor(1));
  // One underscore stands for each character, not for each byte: the eight bytes of the three
  // hidden ones become three underscores.
  EXPECT_NE(syslogPeer.Records()[0].find("[ZLK_UL] The account adm_in__ has been temporarily locked"),
            std::string::npos)
      << syslogPeer.Records()[0];
}

TEST_F(RelayTest, RefusalWithoutSyslogIsLogged) {
  relay.syslog = nullptr;
  store.ForceBits(store::LockStatusIP);
  EXPECT_EQ(login(loginMessage()), ResponseCPanelAuthFtpdReject);
  bool found = false;
  // Level, type and text must be on the same line; spread over several lines they would not show
  // the refusal being logged.
  for (const auto& l : logs.Lines()) {
    if (l.find("level=info") != std::string::npos && l.find("type=syslog") != std::string::npos &&
        l.find("[ZLK_IPL] The IP 192.0.2.10 has been locked by Zelkora PAM") != std::string::npos)
      found = true;
  }
  EXPECT_TRUE(found) << logs.Text();
}

TEST_F(RelayTest, MissingCredentialsGetNoReply) {
  CPanelPeer cpanel(cfg.CPanelFtpAuthOutSocket);
  // "password:" with nothing after the colon counts as absent, because the relay tests for empty
  // values and not for the key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"account:bob\npeer:192.0.2.10\nend\n", "account_present=true password_present=false"},
      {"account:bob\npassword:\nend\n", "account_present=true password_present=false"},
      {"password:x\nend\n", "account_present=false password_present=true"},
      {"end\n", "account_present=false password_present=false"},
  };
  for (const auto& [msg, fields] : cases) {
    logs.Clear();
    EXPECT_EQ(login(msg), "");
    EXPECT_TRUE(logs.Contains("parse request: No user credentials")) << msg;
    EXPECT_TRUE(logs.Contains(fields)) << logs.Text();
    EXPECT_TRUE(logs.Contains("level=warning")) << logs.Text();
  }
  EXPECT_EQ(cpanel.Connections(), 0);
  // The relay closes before the checks start, so not even a lock query reaches the store.
  EXPECT_TRUE(store.Calls().empty());
}

TEST_F(RelayTest, MessageSizeLimit) {
  CPanelPeer cpanel(cfg.CPanelFtpAuthOutSocket);
  std::string head = "account:bob\npeer:192.0.2.10\npassword:";
  // The 5 is the length of "\nend\n". The head has 37 bytes, so 4054 fill bytes bring the total to
  // 4096.
  std::string exact = head + std::string(4096 - head.size() - 5, 'p') + "\nend\n";
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_EQ(login(exact), "auth_ok:1\nend\n");
  EXPECT_EQ(cpanel.Received().back(), exact);

  // One fill byte more moves the last line feed to position 4097: the first 4096 bytes end in
  // "\nend", which is not yet an end line, so framing fails.
  std::string over = head + std::string(4096 - head.size() - 4, 'p') + "\nend\n";
  ASSERT_EQ(over.size(), 4097u);
  EXPECT_EQ(login(over), "");
  EXPECT_TRUE(logs.Contains("read: cpanel ftp auth message exceeds 4096 bytes")) << logs.Text();
  // Still the one connection of the message that fitted.
  EXPECT_EQ(cpanel.Connections(), 1);
}

// The first login comes before the peer exists, so the dial fails; the second connects but reads
// end of stream.
TEST_F(RelayTest, CPanelUnreachableOrSilent) {
  // No cPanel socket at all.
  EXPECT_EQ(login(loginMessage()), "");
  EXPECT_TRUE(logs.Contains("CPanel auth ftpd connect:")) << logs.Text();

  // cPanel closes without a verdict.
  CPanelPeer cpanel(cfg.CPanelFtpAuthOutSocket);
  cpanel.SetMode(CPanelPeer::Mode::kClose);
  logs.Clear();
  EXPECT_EQ(login(loginMessage()), "");
  EXPECT_TRUE(logs.Contains("CPanel auth ftpd read: EOF")) << logs.Text();
  // No verdict means no attempt: a cPanel that is down must not count against the account.
  EXPECT_TRUE(store.Writes().empty());
}

TEST_F(RelayTest, CPanelThatHangsTimesOut) {
  // One deadline covers both the write and the read. No FakeClock is installed, so the login
  // really waits this second.
  cfg.CPanelFtpAuthOutTimeout = 1;
  CPanelPeer cpanel(cfg.CPanelFtpAuthOutSocket);
  cpanel.SetMode(CPanelPeer::Mode::kHang);
  EXPECT_EQ(login(loginMessage()), "");
  EXPECT_TRUE(logs.Contains("CPanel auth ftpd read:")) << logs.Text();
  EXPECT_TRUE(store.Writes().empty());
}

// cPanel's exchange runs off the serving workers: with cPanel hanging, more logins than
// there are serving workers reach it at once, and a login that the checks refuse is still
// answered while they wait.
TEST_F(RelayTest, HangingCPanelHoldsNoServingWorker) {
  // Long enough that no held relay times out and frees its place while the test counts them.
  cfg.CPanelFtpAuthOutTimeout = 60;
  CPanelPeer cpanel(cfg.CPanelFtpAuthOutSocket);  // its end closes the relays' connections
  cpanel.SetMode(CPanelPeer::Mode::kHang);
  serve();
  // More than twice the workers: with 4 workers it is 10 logins, of which at most 4 could get
  // through if each exchange held a worker.
  const int waiting = static_cast<int>(2 * net::ServeLoop::defaultWorkers() + 2);
  std::vector<std::unique_ptr<UnixClient>> clients;
  for (int i = 0; i < waiting; ++i) {
    clients.push_back(std::make_unique<UnixClient>(dir.File("ftp.sock")));
    ASSERT_TRUE(clients.back()->Send(loginMessage("bob", kPassword, fmt::format("192.0.2.{}", 20 + i))));
  }
  pollUntil([&] { return cpanel.Connections() >= waiting; });
  EXPECT_EQ(cpanel.Connections(), waiting);

  // Set only after every waiting login has reached cPanel; earlier it would have refused those
  // too.
  store.ForceBits(1);
  EXPECT_EQ(login(loginMessage()), ResponseCPanelAuthFtpdReject);
}

// Every checked login is counted once by its verdict (cPanel's answer for a relayed one)
// and timed.
TEST_F(RelayTest, LoginsAreCountedByVerdict) {
  metrics::AgentMetrics& m = metrics::Agent();
  // The counters belong to the whole process and carry what earlier tests added, so only
  // differences are compared.
  const uint64_t refused = m.ftpRefused.Value(), accepted = m.ftpAccepted.Value(),
                 rejected = m.ftpRejected.Value(), other = m.ftpOtherAnswer.Value(),
                 failed = m.ftpRelayFailed.Value(), timed = m.ftpLatency.Cumulative().back();
  EXPECT_EQ(login(loginMessage()), "");  // no cPanel to relay to
  CPanelPeer cpanel(cfg.CPanelFtpAuthOutSocket);
  for (const char* reply :
       {"auth_ok:1\nend\n", "auth_ok:0\nend\n", "auth_ok:-1\nend\n", "auth_ok:2\nend\n"}) {
    cpanel.SetReply(reply);
    EXPECT_EQ(login(loginMessage()), reply);
  }
  store.ForceBits(store::LockStatusIP);
  EXPECT_EQ(login(loginMessage()), ResponseCPanelAuthFtpdReject);
  EXPECT_EQ(m.ftpRelayFailed.Value(), failed + 1);
  EXPECT_EQ(m.ftpAccepted.Value(), accepted + 1);
  // Both "0" and "-1" count as rejected.
  EXPECT_EQ(m.ftpRejected.Value(), rejected + 2);
  EXPECT_EQ(m.ftpOtherAnswer.Value(), other + 1);
  EXPECT_EQ(m.ftpRefused.Value(), refused + 1);
  // The last cumulative bucket holds every observation: one failed relay, four answers and one
  // refusal make 6.
  EXPECT_EQ(m.ftpLatency.Cumulative().back(), timed + 6);
}

TEST_F(RelayTest, CheckTimeLimitLetsTheLoginThrough) {
  const uint64_t timeouts = metrics::Agent().ftpCheckTimeouts.Value();
  // Installed before serving starts, so the relay's deadline and the serving's timer both follow
  // this clock.
  FakeClock clock;
  ScopedClock scoped(clock);
  checksHangPastAOneSecondLimit();
  CPanelPeer cpanel(cfg.CPanelFtpAuthOutSocket);
  serve();
  UnixClient c(dir.File("ftp.sock"));
  ASSERT_TRUE(c.Send(loginMessage()));
  // Time may move only once the timer is waiting. Advanced earlier, the clock could pass 1 s
  // before the relay computes its deadline, which would then lie a second further on and never
  // come.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(1));
  // The forced lock would have refused this login, so an accepting reply can only come from the
  // time limit.
  EXPECT_EQ(c.ReadToEnd().value_or("<open>"), "auth_ok:1\nend\n");
  EXPECT_TRUE(logs.Contains("FTP login checks took longer than 1s, letting the login through"))
      << logs.Text();
  EXPECT_TRUE(logs.Contains("account=bob")) << logs.Text();
  EXPECT_EQ(metrics::Agent().ftpCheckTimeouts.Value(), timeouts + 1);
}

// The checks wait on peers off the serving workers, so the time limit holds for every
// login at once, however many more there are than serving workers.
TEST_F(RelayTest, CheckTimeLimitHoldsWhenLoginsOutnumberTheWorkers) {
  FakeClock clock;
  ScopedClock scoped(clock);
  checksHangPastAOneSecondLimit();
  CPanelPeer cpanel(cfg.CPanelFtpAuthOutSocket);
  serve();
  const int logins = static_cast<int>(2 * net::ServeLoop::defaultWorkers() + 2);
  std::vector<std::unique_ptr<UnixClient>> clients;
  for (int i = 0; i < logins; ++i) {
    clients.push_back(std::make_unique<UnixClient>(dir.File("ftp.sock")));
    ASSERT_TRUE(clients.back()->Send(loginMessage()));
  }
  // Every login's checks are waiting on the IP-list service, its time limit set.
  pollUntil([&] { return zidoPeer.Connections() >= logins; });
  // The relay sets the time limit before it starts the checks, so a login seen at the IP-list
  // service already has its deadline.
  ASSERT_EQ(zidoPeer.Connections(), logins);
  // One sleeper is enough for all the logins: the serving's timer waits once for its entries.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(1));
  for (auto& c : clients) EXPECT_EQ(c->ReadToEnd().value_or("<open>"), "auth_ok:1\nend\n");
}

// A peer given as a name waits for its lookup with the checks, off the serving workers:
// with a name server that never answers, more such logins than there are serving workers
// leave a login from an address answered at once; at the time limit they are let through.
TEST_F(RelayTest, PeerNamesResolveOffTheServingWorkers) {
  FakeClock clock;
  ScopedClock scoped(clock);
  zlk::testing::SilentResolver silent;
  platform::ScopedResolver scopedResolver(silent);
  // The real resolver function, so that a peer given as a name does go to the silent name server.
  ctx.toIP = whitelist::ToIP;
  cfg.CPanelFtpAuthCheckTimeout = 1;
  CPanelPeer cpanel(cfg.CPanelFtpAuthOutSocket);
  serve();
  const size_t logins = 2 * net::ServeLoop::defaultWorkers() + 2;
  std::vector<std::unique_ptr<UnixClient>> clients;
  for (size_t i = 0; i < logins; ++i) {
    clients.push_back(std::make_unique<UnixClient>(dir.File("ftp.sock")));
    ASSERT_TRUE(clients.back()->Send(loginMessage("bob", kPassword, "stall.example.test")));
  }
  // Each login's lookup and its time limit wait on the clock.
  ASSERT_TRUE(clock.WaitForSleepers(logins + 1));
  // Answered while the clock stands still, so it waited for neither a stalled lookup nor a time
  // limit.
  EXPECT_EQ(login(loginMessage("carol")), "auth_ok:1\nend\n");
  // Only carol's login; the stalled ones have not been relayed yet.
  EXPECT_EQ(cpanel.Connections(), 1);
  clock.Advance(std::chrono::seconds(1));
  // The lookup's deadline and the time limit are the same instant. Whichever side takes `decided`
  // first, the login is relayed once.
  for (auto& c : clients) EXPECT_EQ(c->ReadToEnd().value_or("<open>"), "auth_ok:1\nend\n");
  // The lookups still use `silent`, a local of this test, so they are let go and waited for before
  // it is destroyed.
  silent.Release();
  platform::WaitLookupsIdleForTest();
}

TEST_F(RelayTest, CheckWithinTheLimitDecides) {
  // The checks finish well inside 5 s, take `decided` first and cancel the timer entry.
  cfg.CPanelFtpAuthCheckTimeout = 5;
  store.ForceBits(store::LockStatusUser);
  EXPECT_EQ(login(loginMessage()), ResponseCPanelAuthFtpdReject);
  EXPECT_FALSE(logs.Contains("took longer"));
}

TEST_F(RelayTest, SilentDaemonDoesNotBlockOthers) {
  CPanelPeer cpanel(cfg.CPanelFtpAuthOutSocket);
  serve();
  // One client sends nothing and the other stops before its end line; both stay open while the
  // next logins are served.
  UnixClient silent(dir.File("ftp.sock"));
  UnixClient partial(dir.File("ftp.sock"));
  ASSERT_TRUE(partial.Send("account:bob\npassword:x\n"));
  EXPECT_EQ(login(loginMessage()), "auth_ok:1\nend\n");
  // The length is given because the text starts with a zero byte. The 20 bytes do end in an end
  // line, but hold no known key, so the relay closes for want of credentials.
  EXPECT_EQ(login(std::string("\0\xff\x01garbage:\n\n::\nend\n", 20)), "");
}

TEST_F(RelayTest, RequestLogLines) {
  CPanelPeer cpanel(cfg.CPanelFtpAuthOutSocket);
  cpanel.SetReply("auth_ok:0\nend\n");
  login(loginMessage());
  // The log prints its fields in alphabetical order, though the relay adds request_id first. The
  // id is 1 because this is the context's first request.
  EXPECT_TRUE(logs.Contains(R"(level=debug msg="--[svc:1]->>" account=bob peer=192.0.2.10 request_id=1)"))
      << logs.Text();
  EXPECT_TRUE(logs.Contains(R"(level=debug msg="<-[svc:1]---" auth_ok=0 request_id=1)")) << logs.Text();
}

TEST_F(RelayTest, PasswordNeverLogged) {
  CPanelPeer cpanel(cfg.CPanelFtpAuthOutSocket);
  // One reply for each branch of recordVerdict: rejected, accepted and neither.
  for (std::string reply : {"auth_ok:0\nend\n", "auth_ok:1\nend\n", "auth_ok:9\nend\n"}) {
    cpanel.SetReply(reply);
    login(loginMessage());
  }
  store.ForceBits(store::LockStatusUser);
  login(loginMessage());
  // The same refusal again, now written to the log instead of syslog.
  relay.syslog = nullptr;
  login(loginMessage());
  // Lifts the forced lock, so that the next login is relayed and runs into the failing store
  // write.
  store.ForceBits(std::nullopt);
  store.FailWrites(Error("database: closed"));
  cpanel.SetReply("auth_ok:0\nend\n");
  login(loginMessage());
  login(loginMessage("", kPassword));
  // More than 4096 bytes without an end line, to cover the error for a message that is too long.
  login("account:bob\npassword:" + std::string(kPassword) + "\n" + std::string(5000, 'x'));
  cpanel.SetMode(CPanelPeer::Mode::kClose);
  login(loginMessage());
  // With no lines captured the search below would pass without checking anything.
  ASSERT_FALSE(logs.Lines().empty());
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  for (const auto& rec : syslogPeer.Records()) EXPECT_EQ(rec.find(kPassword), std::string::npos) << rec;
  for (const auto& call : stats.Calls()) EXPECT_EQ(call.find(kPassword), std::string::npos) << call;
  for (const auto& call : store.Calls()) EXPECT_EQ(call.find(kPassword), std::string::npos) << call;
}

}  // namespace
}  // namespace zlk::ftp
