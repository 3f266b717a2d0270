// The operator's command line against the running agent: a lock set through the module
// socket seen in `list`, removed by `unlock`; callers other than root refused; a clear
// failure when no agent runs; the metrics exposition accepted by promtool.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "harness/harness.hpp"
#include "testing/hidden_text.hpp"
#include "testing/unix_peer.hpp"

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
  EXPECT_NE(status.out.find("\nip-list "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\nstatistics "), std::string::npos) << status.out;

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

// Account names holding characters that show as nothing or reorder the text (a bidi
// override that makes "admin" of "nimda", a zero-width joiner inside "root", a C1 control
// a terminal acts on, a line separator) reached `ctl list`, `ctl --json` and the log raw.
// Each is now written as its \u escape wherever the operator reads the name.
TEST_F(AdminE2E, HiddenCharactersInNamesAreEscapedForTheOperator) {
  start();
  ModuleClient module(agent.ModuleSocket(), agent.Key());
  std::vector<std::pair<std::string, std::string>> names;  // raw, escaped
  for (const auto& c : testing::HiddenClasses()) {
    std::string raw = "u", escaped = "u";
    for (char32_t cp : c.codePoints) raw += testing::Utf8(cp) + "x", escaped += testing::UEscape(cp) + "x";
    names.emplace_back(raw, escaped);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(module.Failed(raw, "203.0.113.40", {"pw-" + std::to_string(i)}), "");
  }
  Outcome table = ctlRun({"list", "--accounts"});
  ASSERT_EQ(table.status, 0) << table.err;
  Outcome raw = ctlRun({"list", "--accounts", "--json"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  Outcome explain = ctlRun({"explain", names[1].first, "203.0.113.40"});
  ASSERT_EQ(explain.status, 0) << explain.err;
  const std::string log = agent.Log();
  for (const auto& c : testing::HiddenClasses()) {
    SCOPED_TRACE(c.name);
    for (char32_t cp : c.codePoints) {
      const std::string bytes = testing::Utf8(cp);
      EXPECT_EQ(table.out.find(bytes), std::string::npos);
      EXPECT_EQ(raw.out.find(bytes), std::string::npos);
      EXPECT_EQ(explain.out.find(bytes), std::string::npos);
      EXPECT_EQ(log.find(bytes), std::string::npos);
    }
  }
  for (const auto& [name, escaped] : names) {
    EXPECT_NE(table.out.find("account        " + escaped), std::string::npos) << table.out;
    EXPECT_NE(raw.out.find("\"account\": \"" + escaped + "\""), std::string::npos) << raw.out;
    EXPECT_NE(log.find(escaped), std::string::npos);
  }
  EXPECT_NE(explain.out.find("The account " + names[1].second + " has been"), std::string::npos)
      << explain.out;
  // The JSON still names the accounts as they are.
  std::set<std::string> listed;
  const json parsed = json::parse(raw.out);
  for (const json& s : parsed["subjects"]) listed.insert(s["account"].get<std::string>());
  for (const auto& [name, escaped] : names) EXPECT_EQ(listed.count(name), 1u) << raw.out;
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

// What `list --locked` shows is what blocks: a pair marked by a success is no lock, is
// listed apart, and is named on the account lock it passes.
TEST_F(AdminE2E, LockedListShowsTheMarkedPairApartFromTheLockItPasses) {
  start();
  ModuleClient module(agent.ModuleSocket(), agent.Key());
  ASSERT_EQ(module.Success("carol", "203.0.113.30"), "");
  for (const char* ip : {"203.0.113.31", "203.0.113.32", "203.0.113.33"}) {
    EXPECT_EQ(module.Failed("carol", ip, {std::string("pw-") + ip}), "");
  }
  ASSERT_TRUE(HasAction(module.Check("carol", "203.0.113.31"), "ZLK_BLOCKED"));
  ASSERT_TRUE(HasAction(module.Check("carol", "203.0.113.30"), "ZLK_OK"))
      << "the marked pair passes the lock";

  Outcome table = ctlRun({"list", "--locked"});
  ASSERT_EQ(table.status, 0) << table.err;
  std::istringstream lines(table.out);
  std::string header, row;
  std::getline(lines, header);
  std::getline(lines, row);
  EXPECT_EQ(row.rfind("account        carol ", 0), 0u) << table.out;
  EXPECT_NE(row.find("1 auto-whitelisted pair"), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find("\nautowhitelist "), std::string::npos) << "a mark is no lock\n" << table.out;
  EXPECT_NE(table.out.find("\nAUTO-WHITELISTED PAIR"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("\ncarol@203.0.113.30 "), std::string::npos) << table.out;
}

// The key file replaced under the running agent, as an administrator or an installer does:
// the first request signed with the new key is checked like any other and the failures
// lock; a module still on the old key is refused, counted, and named in the status.
TEST_F(AdminE2E, KeyFileReplacedUnderTheAgentIsUsedAtOnce) {
  start();
  const ModuleClient before(agent.ModuleSocket(), agent.Key());
  ASSERT_TRUE(HasAction(before.Check("mallory", "203.0.113.20"), "ZLK_OK"));

  agent.SetKey("replaced-key-" + std::to_string(getpid()));
  const ModuleClient after(agent.ModuleSocket(), agent.Key());
  for (const char* pw : {"pw-1", "pw-2", "pw-3"})
    EXPECT_EQ(after.Failed("mallory", "203.0.113.20", {pw}), "");
  EXPECT_TRUE(HasAction(after.Check("mallory", "203.0.113.21"), "ZLK_BLOCKED")) << agent.Log();
  EXPECT_TRUE(agent.WaitForLog("Key file " + agent.File("key") + " changed")) << agent.Log();

  // A module still signing with the old key gets no answer.
  EXPECT_EQ(before.Check("mallory", "203.0.113.22"), "");
  EXPECT_EQ(before.Check("mallory", "203.0.113.22"), "");
  Outcome status = ctlRun({"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  const json module = json::parse(status.out)["peers"]["module"];
  EXPECT_EQ(module["bad_signatures"], 2) << status.out;
  EXPECT_EQ(module["key_file"], agent.File("key"));
  EXPECT_GT(module["last_error_at"].get<int64_t>(), 0);
  Outcome table = ctlRun({"status"});
  EXPECT_NE(table.out.find("2 wrong signatures"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("the PAM module and the agent read different keys"), std::string::npos)
      << table.out;
  Outcome metrics = ctlRun({"metrics"});
  EXPECT_NE(metrics.out.find("\nzelkora_pam_module_bad_signatures_total 2\n"), std::string::npos)
      << metrics.out;
}

// Root only: `ctl` tells a caller who is not root that it needs root, before trying;
// the socket file's mode keeps others from connecting, and a caller that gets through a
// loosened mode is still refused by its peer credentials, with a log line.
TEST_F(AdminE2E, NonRootCallerIsRefused) {
  start();
  struct stat st {};
  ASSERT_EQ(stat(agent.File("admin.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as nobody";
  // The test's own directory must be reachable by nobody.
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
  EXPECT_EQ(denied.err,
            "zelkora-pam ctl: needs root: the agent answers root only (try: sudo zelkora-pam ctl status)\n");
  EXPECT_TRUE(denied.out.empty());

  // A client of its own as nobody, through a loosened mode: the agent refuses it.
  ASSERT_EQ(chmod(agent.File("admin.sock").c_str(), 0666), 0);
  int replyPipe[2];
  ASSERT_EQ(pipe(replyPipe), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(replyPipe[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    testing::UnixClient c(agent.File("admin.sock"));
    if (!c.Connected()) _exit(4);
    (void)c.Send("{\"cmd\":\"status\"}\n");
    std::string got = c.ReadToEnd(std::chrono::seconds(10)).value_or("");
    if (write(replyPipe[1], got.data(), got.size()) != static_cast<ssize_t>(got.size())) _exit(5);
    _exit(0);
  }
  close(replyPipe[1]);
  std::string reply;
  char buf[512];
  for (ssize_t n; (n = read(replyPipe[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(replyPipe[0]);
  int wst = 0;
  ASSERT_EQ(waitpid(pid, &wst, 0), pid);
  ASSERT_TRUE(WIFEXITED(wst) && WEXITSTATUS(wst) == 0) << wst;
  EXPECT_NE(reply.find("permission denied: root only"), std::string::npos) << reply;
  EXPECT_TRUE(agent.WaitForLog("admin: refused a caller that is not root")) << agent.Log();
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

// The TCP ports on which process `pid` holds a listening socket: its descriptors'
// socket inodes looked up in the kernel's TCP tables.
std::set<int> listeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(fdDir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[256] = {};
      ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      std::string t(target, n > 0 ? static_cast<size_t>(n) : 0);
      if (t.starts_with("socket:[")) inodes.insert(t.substr(8, t.size() - 9));
    }
    closedir(d);
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string row;
    std::getline(in, row);  // the heading
    while (std::getline(in, row)) {
      std::istringstream f(row);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode)) {
        ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
      }
    }
  }
  return ports;
}

// Fetches `url` with curl; the body lands in `dir`/body, the status code is returned.
std::string curl(const testing::TempDir& dir, const std::string& url, Outcome* out = nullptr) {
  Outcome r = run(dir, {"/usr/bin/curl", "-sS", "--max-time", "20", "-o", dir.File("body"), "-w",
                        "%{http_code} %{content_type}", url});
  if (out) *out = r;
  return r.out;
}

// A real scraper's request: the exposition (the text `ctl metrics` prints, which
// promtool accepts) at /metrics, not found elsewhere; a client that connects and never
// sends holds up neither a scrape nor the agent's stop, after which the port is closed.
TEST_F(AdminE2E, MetricsOverHTTP) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  const int port = testing::UnusedLoopbackPort(SOCK_STREAM);
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  agent.Set("metrics_listen", "127.0.0.1:" + std::to_string(port));
  start();
  EXPECT_EQ(listeningPorts(agent.Pid()), std::set<int>{port});

  int idle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  ModuleClient module(agent.ModuleSocket(), agent.Key());
  EXPECT_TRUE(HasAction(module.Check("carol", "198.51.100.2"), "ZLK_OK"));
  Outcome fetched;
  EXPECT_EQ(curl(agent.Dir(), base + "/metrics", &fetched), "200 text/plain; version=0.0.4; charset=utf-8")
      << fetched.err;
  const std::string body = ReadFile(agent.File("body"));
  EXPECT_NE(body.find("zelkora_pam_module_requests_total{type=\"check\",outcome=\"ok\",reason=\"\"} 1\n"),
            std::string::npos)
      << body;
  Outcome viaCtl = ctlRun({"metrics"});
  EXPECT_EQ(viaCtl.out.substr(0, viaCtl.out.find("zelkora_pam_connections_open")),
            body.substr(0, body.find("zelkora_pam_connections_open")));
  if (access("/usr/bin/promtool", X_OK) == 0) {
    Outcome check =
        run(agent.Dir(), {"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + agent.File("body")});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
  EXPECT_EQ(curl(agent.Dir(), base + "/").substr(0, 3), "404");
  EXPECT_EQ(curl(agent.Dir(), base + "/metrics/../x").substr(0, 3), "404");
  EXPECT_EQ(curl(agent.Dir(), base + "/metrics?name[]=x").substr(0, 3), "200");

  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.WaitExit(), 0) << agent.Log();
  close(idle);
  EXPECT_EQ(curl(agent.Dir(), base + "/metrics").substr(0, 3), "000");
}

// A connection to 127.0.0.1:`port` (-1 when it failed), with a receive time-out of 10 s.
int dialLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// What the peer sends until it closes (or 10 s pass without a byte).
std::string readAll(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

// Any local user can open connections to the endpoint and send nothing. They wait for
// their heads without holding a worker, and past the bound on waiting connections the
// oldest is ended, so a scrape is answered while they are all open.
TEST_F(AdminE2E, SilentConnectionsNeverKeepAScrapeOut) {
  const int port = testing::UnusedLoopbackPort(SOCK_STREAM);
  ASSERT_GT(port, 0);
  agent.Set("metrics_listen", "127.0.0.1:" + std::to_string(port));
  start();
  std::vector<int> silent;
  for (int i = 0; i < 80; ++i) {
    silent.push_back(dialLoopback(port));
    ASSERT_GE(silent.back(), 0) << i;
  }
  for (int round = 0; round < 3; ++round) {
    int scrape = dialLoopback(port);
    ASSERT_GE(scrape, 0);
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(write(scrape, get.data(), get.size()), static_cast<ssize_t>(get.size()));
    const std::string reply = readAll(scrape);
    close(scrape);
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << round << ": " << reply.substr(0, 200);
    EXPECT_NE(reply.find("zelkora_pam_connections_open"), std::string::npos) << round;
  }
  // The first silent ones were pushed out unanswered by the later ones.
  EXPECT_EQ(readAll(silent.front()), "");
  for (int fd : silent) close(fd);
}

TEST_F(AdminE2E, NoMetricsListenerUnlessConfigured) {
  start();
  EXPECT_TRUE(listeningPorts(agent.Pid()).empty());
  EXPECT_TRUE(HasAction(ModuleClient(agent.ModuleSocket(), agent.Key()).Check("x", "192.0.2.1"), "ZLK_OK"));
}

// A value that names no address to listen on leaves the endpoint off with a warning naming
// it; the agent still serves logins.
TEST_F(AdminE2E, BadMetricsListenLeavesTheEndpointOff) {
  agent.Set("metrics_listen", "0.0.0.0:9101");
  start();
  EXPECT_TRUE(listeningPorts(agent.Pid()).empty());
  EXPECT_TRUE(HasAction(ModuleClient(agent.ModuleSocket(), agent.Key()).Check("x", "192.0.2.1"), "ZLK_OK"));
  const std::string said = agent.Stderr() + agent.Log();  // config warnings precede the log file
  EXPECT_NE(said.find("metrics_listen"), std::string::npos) << said;
  EXPECT_NE(said.find("0.0.0.0:9101"), std::string::npos) << said;
  EXPECT_NE(said.find("names every address"), std::string::npos) << said;
}

}  // namespace
}  // namespace zlk::e2e
