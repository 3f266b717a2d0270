// The load generator: plays the PAM module against the agent's module socket (or against
// a floor server with the same connection pattern) with N concurrent clients, each
// keeping one request in flight, and prints one JSON line: requests per second, latency
// percentiles, errors, and the server's resident memory, threads, descriptors and CPU
// time per request read from /proc.
//
// Kinds of request: "check" (a reply is expected), "failed" and "success" (the agent
// answers nothing and closes; a floor answers its fixed reply), and "login": a whole
// failed login as the module makes it, a "check" and then a "failed" on a second
// connection, timed as one. "allow" and "report" play Dovecot's policy client against the
// agent's policy endpoint (a socket path): one keep-alive connection per client carrying
// one POST after the other, "report" a failed login with a new password hash each time.
// "ftp" plays cPanel's FTP daemon instead, against the agent's
// FTP socket: one authentication message per connection with a wrong password (a new
// one each time), answered by the verdict relayed from cPanel or the agent's refusal.
//
// With --idle N and --slow M, N connections that never send anything are kept open to
// --socket and M connections to --slow-socket (an FTP socket) that write a message one
// byte a second, while the requests are timed: the attack that would exhaust a server
// that spends a thread per waiting connection. A connection the server ends (its read
// deadline) is opened again at once.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ftp/message.hpp"
#include "module/test_peers.hpp"
#include "proc_stats.hpp"
#include "zlk/settings.hpp"

namespace zlk::bench {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The secret of the policy endpoint that run_bench.py gives the agent.
constexpr std::string_view kPolicyBenchKey = "bench-policy-key";

struct Options {
  std::string socket;
  bool floor = false;  // the server is a floor: every request gets the fixed 40-byte reply
  std::string kind = "check";
  int clients = 1;
  double seconds = 2;
  double warmup = 0.3;
  int64_t requests = 0;  // when > 0: stop after this many requests instead of a time
  int perConn = 1;       // "check" requests per connection
  int64_t accounts = 100'000;
  int64_t ips = 4096;
  int hashes = 1;
  bool warmIPs = false;  // one "check" per address before timing (fills the blocklist cache)
  std::string key = settings::kFallbackSharedKey;
  pid_t pid = 0;  // the server, for the /proc readings
  int idle = 0;   // connections kept open that send nothing
  int slow = 0;   // connections kept writing a message one byte at a time
  std::string slowSocket;
  // "failed" and "check" carry a password identifier: the spray rule's cost. With
  // --pwid-distinct each "failed" a new password; else one password for every request.
  bool pwid = false;
};

// The names the store preload uses, so requests meet records that exist.
std::string userName(int64_t i) {
  return fmt::format("user{:07}", i);
}
std::string ipText(int64_t i) {
  return fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
}

uint64_t next(uint64_t& x) {  // xorshift64
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class Outcome { kOK, kBlocked, kError };

// One FTP daemon exchange: the message out, the reply read through its "end" line.
Outcome ftpExchange(const Options& o, const std::string& msg) {
  int fd = dial(o.socket);
  if (fd < 0) return Outcome::kError;
  Result<std::string> got = Fail(Error("write failed"));
  if (testing::WriteAll(fd, msg)) {
    auto read = [fd](std::span<char> buf) -> Result<size_t> {
      for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return Fail(Error::FromErrno(errno));
      }
    };
    got = ftp::RecvMessage(read, Error("end of stream"));
  }
  ::close(fd);
  if (!got) return Outcome::kError;
  if (*got == ftp::ResponseCPanelAuthFtpdReject) return Outcome::kBlocked;  // the agent's own refusal
  return *got == "auth_ok:0\nend\n" || *got == "auth_ok:1\nend\n" ? Outcome::kOK : Outcome::kError;
}

// One connection carrying `reqs` one after the other, each answered (or, for the
// agent's "failed" and "success", ended by the agent) before the next is sent.
Outcome exchange(const Options& o, const std::vector<std::string>& reqs, bool replyExpected) {
  int fd = dial(o.socket);
  if (fd < 0) return Outcome::kError;
  Outcome out = Outcome::kOK;
  char buf[4096];
  for (const auto& req : reqs) {
    if (!testing::WriteAll(fd, req)) {
      out = Outcome::kError;
      break;
    }
    ssize_t n;
    do {
      n = ::recv(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    std::string_view got(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (o.floor) {
      if (got.size() != 40) out = Outcome::kError;
    } else if (!replyExpected) {
      if (n != 0) out = Outcome::kError;  // the agent answers nothing and closes
    } else if (got.starts_with(R"({"action":"ZLK_BLOCKED")")) {
      out = Outcome::kBlocked;
    } else if (!got.starts_with(R"({"action":"ZLK_OK")")) {
      out = Outcome::kError;  // includes ZLK_FAILURE: a healthy store never gives it
    }
    if (out == Outcome::kError) break;
  }
  ::close(fd);
  return out;
}

// Dovecot's policy client: one request on the client's keep-alive connection (opened
// again when the server closed it), the answer read through its Content-Length.
class PolicyConn {
 public:
  explicit PolicyConn(const Options& o) : o_(o) {}
  ~PolicyConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Outcome Exchange(const std::string& req) {
    if (fd_ < 0) fd_ = dial(o_.socket);
    if (fd_ < 0) return Outcome::kError;
    Outcome out = Outcome::kError;
    if (testing::WriteAll(fd_, req)) out = readAnswer();
    if (out == Outcome::kError || close_) {
      ::close(fd_);
      fd_ = -1;
    }
    return out;
  }

 private:
  Outcome readAnswer() {
    std::string got;
    char buf[4096];
    for (;;) {
      const size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t at = got.find("Content-Length: ");
        if (at == std::string::npos || at > end) return Outcome::kError;
        const size_t len = std::stoul(got.substr(at + 16));
        if (got.size() >= end + 4 + len) {
          close_ = got.find("Connection: close") < end;
          if (!got.starts_with("HTTP/1.1 200 ")) return Outcome::kError;
          return got.compare(end + 4, 11, R"({"status":0)") == 0 ? Outcome::kOK : Outcome::kBlocked;
        }
      }
      ssize_t n;
      do {
        n = ::recv(fd_, buf, sizeof buf, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return Outcome::kError;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  const Options& o_;
  int fd_ = -1;
  bool close_ = false;
};

std::string policyRequest(const std::string& command, int64_t ip, int64_t account, const std::string& prefix,
                          uint64_t counter) {
  std::string body = fmt::format(
      R"({{"device_id":"","login":"{}","protocol":"imap","pwhash":"{}{:x}","remote":"{}","session_id":"s{}")",
      userName(account), prefix, counter, ipText(ip), counter);
  if (command == "report") body += R"(,"success":false,"policy_reject":false)";
  body += R"(,"tls":false})";
  return fmt::format(
      "POST /?command={} HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: dovecot/auth-policy-client\r\n"
      "X-API-Key: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      command, kPolicyBenchKey, body.size(), body);
}

struct ClientResult {
  std::vector<int64_t> latencies;  // nanoseconds, measured requests only
  int64_t errors = 0;
  int64_t blocked = 0;
};

struct Shared {
  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> remaining{0};  // with a request budget
};

std::string moduleRequest(const Options& o, const std::string& type, int64_t ip, int64_t account,
                          const std::string& hashPrefix, uint64_t counter) {
  module::testpeers::ModuleRequest r;
  r.type = type;
  r.service = "sshd";
  r.user = userName(account);
  r.host = ipText(ip);
  r.timestamp = nowMillis();
  r.timeout = 5000;
  if (type == "failed") {
    std::vector<std::string> h;
    for (int i = 0; i < o.hashes; ++i) h.push_back(fmt::format("{}-{}-{}", hashPrefix, counter, i));
    r.hash = std::move(h);
  }
  std::string json = module::testpeers::ModuleJSON(r, settings::kSignSalt, o.key);
  if (o.pwid && (type == "failed" || type == "check")) {
    // Each failure a password of its own: the counter's table of new identifiers at work,
    // as under credential stuffing, the dearer case for it.
    uint64_t h = std::hash<std::string>{}(hashPrefix) ^ (counter * 0x9E3779B97F4A7C15ULL);
    json.insert(json.size() - 1, fmt::format(R"(,"pwid":"{:016x}")", h | 1));
  }
  return json;
}

std::string ftpMessage(int64_t ip, int64_t account, const std::string& passwordPrefix, uint64_t counter) {
  return fmt::format("account:{}\npassword:{}-{}\npeer:{}\nend\n", userName(account), passwordPrefix, counter,
                     ipText(ip));
}

void client(const Options& o, int id, Shared& shared, ClientResult& res) {
  uint64_t x = 0x9E3779B97F4A7C15ULL ^ (static_cast<uint64_t>(id + 1) * 0x100000001B3ULL);
  const std::string prefix = fmt::format("bench{}-{}", getpid(), id);
  if (o.warmIPs) {
    for (int64_t ip = id; ip < o.ips; ip += o.clients) {
      if (o.kind == "ftp") {
        (void)ftpExchange(o, ftpMessage(ip, ip % o.accounts, prefix, 0));
      } else {
        (void)exchange(o, {moduleRequest(o, "check", ip, ip % o.accounts, prefix, 0)}, true);
      }
    }
  }
  uint64_t counter = 0;
  PolicyConn policy(o);
  while (!shared.stop.load(std::memory_order_relaxed)) {
    const int64_t account = static_cast<int64_t>(next(x) % static_cast<uint64_t>(o.accounts));
    // Fewer accounts than addresses: each attempt comes from an address of its own drawing,
    // as a brute force against a few accounts from many hosts does.
    const int64_t ip =
        o.accounts < o.ips ? static_cast<int64_t>(next(x) % static_cast<uint64_t>(o.ips)) : account % o.ips;
    ++counter;
    Outcome out;
    SteadyClock::time_point t0;
    if (o.kind == "ftp") {
      std::string msg = ftpMessage(ip, account, prefix, counter);
      t0 = SteadyClock::now();
      out = ftpExchange(o, msg);
    } else if (o.kind == "allow" || o.kind == "report") {
      std::string req = policyRequest(o.kind, ip, account, prefix, counter);
      t0 = SteadyClock::now();
      out = policy.Exchange(req);
    } else if (o.kind == "login") {
      std::string check = moduleRequest(o, "check", ip, account, prefix, counter);
      std::string failed = moduleRequest(o, "failed", ip, account, prefix, counter);
      t0 = SteadyClock::now();
      out = exchange(o, {check}, true);
      Outcome f = exchange(o, {failed}, false);
      if (f == Outcome::kError) out = f;
    } else {
      std::vector<std::string> reqs;
      int n = o.kind == "check" ? o.perConn : 1;
      for (int i = 0; i < n; ++i) reqs.push_back(moduleRequest(o, o.kind, ip, account, prefix, counter));
      t0 = SteadyClock::now();
      out = exchange(o, reqs, o.kind == "check");
    }
    auto t1 = SteadyClock::now();
    if (!shared.measuring.load(std::memory_order_relaxed) || shared.stop.load(std::memory_order_relaxed)) {
      continue;
    }
    if (out == Outcome::kError) {
      ++res.errors;
    } else {
      if (out == Outcome::kBlocked) ++res.blocked;
      res.latencies.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    }
    if (o.requests > 0 && shared.remaining.fetch_sub(1) <= 1) shared.stop.store(true);
  }
}

// Keeps o.idle silent and o.slow slowly writing connections open until `stop`.
class Pressure {
 public:
  explicit Pressure(const Options& o) : o_(o) {}
  // Opens them all; false when too few could be had.
  bool Open() {
    for (int i = 0; i < o_.idle; ++i) conns_.push_back(Held{dialQuiet(o_.socket), false, 0});
    for (int i = 0; i < o_.slow; ++i) conns_.push_back(Held{dialQuiet(o_.slowSocket), true, 0});
    return std::all_of(conns_.begin(), conns_.end(), [](const Held& h) { return h.fd >= 0; });
  }
  void Run(const std::atomic<bool>& stop) {
    // A message that never ends within a read deadline at one byte a second.
    const std::string msg = "account:" + std::string(600, 's') + "\npassword:x\nend\n";
    std::vector<pollfd> fds(conns_.size());
    size_t slowNext = 0;
    auto lastWrite = SteadyClock::now();
    while (!stop.load(std::memory_order_relaxed)) {
      for (size_t i = 0; i < conns_.size(); ++i) fds[i] = pollfd{conns_[i].fd, POLLIN, 0};
      int n = ::poll(fds.data(), fds.size(), 20);
      for (size_t i = 0; n > 0 && i < conns_.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // The server ended it (or answered): open another in its place.
        ::close(conns_[i].fd);
        conns_[i].fd = dialQuiet(conns_[i].slow ? o_.slowSocket : o_.socket);
        conns_[i].sent = 0;
        ++reopened_;
      }
      // Each slow connection writes one byte a second: a share of them every 20 ms.
      auto now = SteadyClock::now();
      if (o_.slow > 0 && now - lastWrite >= std::chrono::milliseconds(20)) {
        lastWrite = now;
        const size_t batch = std::max<size_t>(1, static_cast<size_t>(o_.slow) / 50);
        for (size_t k = 0; k < batch; ++k, ++slowNext) {
          Held& h = conns_[static_cast<size_t>(o_.idle) + slowNext % static_cast<size_t>(o_.slow)];
          if (h.fd < 0) continue;
          char b = msg[h.sent % msg.size()];
          if (::send(h.fd, &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++h.sent;
        }
      }
    }
  }
  size_t OpenNow() const {
    return static_cast<size_t>(
        std::count_if(conns_.begin(), conns_.end(), [](const Held& h) { return h.fd >= 0; }));
  }
  int64_t Reopened() const { return reopened_; }
  ~Pressure() {
    for (auto& h : conns_) {
      if (h.fd >= 0) ::close(h.fd);
    }
  }

 private:
  struct Held {
    int fd;
    bool slow;
    size_t sent;
  };
  static int dialQuiet(const std::string& path) {
    int fd = dial(path);
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }
  const Options& o_;
  std::vector<Held> conns_;
  int64_t reopened_ = 0;
};

double percentileUs(const std::vector<int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  auto i = static_cast<size_t>(q * static_cast<double>(sorted.size()));
  return static_cast<double>(sorted[std::min(i, sorted.size() - 1)]) / 1000.0;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--socket")
      o.socket = val();
    else if (a == "--floor")
      o.floor = true;
    else if (a == "--kind")
      o.kind = val();
    else if (a == "--clients")
      o.clients = std::stoi(val());
    else if (a == "--seconds")
      o.seconds = std::stod(val());
    else if (a == "--warmup")
      o.warmup = std::stod(val());
    else if (a == "--requests")
      o.requests = std::stoll(val());
    else if (a == "--per-conn")
      o.perConn = std::stoi(val());
    else if (a == "--accounts")
      o.accounts = std::stoll(val());
    else if (a == "--ips")
      o.ips = std::stoll(val());
    else if (a == "--hashes")
      o.hashes = std::stoi(val());
    else if (a == "--warm-ips")
      o.warmIPs = true;
    else if (a == "--key")
      o.key = val();
    else if (a == "--pid")
      o.pid = std::stoi(val());
    else if (a == "--idle")
      o.idle = std::stoi(val());
    else if (a == "--slow")
      o.slow = std::stoi(val());
    else if (a == "--slow-socket")
      o.slowSocket = val();
    else if (a == "--pwid")
      o.pwid = true;
    else
      return false;
  }
  const bool kindOK = o.kind == "check" || o.kind == "failed" || o.kind == "success" || o.kind == "login" ||
                      o.kind == "ftp" || o.kind == "allow" || o.kind == "report";
  if (o.slow > 0 && o.slowSocket.empty()) return false;
  return !o.socket.empty() && kindOK && o.clients > 0 && o.perConn > 0 && o.accounts > 0 && o.ips > 0;
}

int run(int argc, char** argv) {
  Options o;
  try {
    if (!parse(argc, argv, o)) {
      std::fprintf(
          stderr,
          "usage: zlk_loadgen --socket PATH [--floor] [--kind check|failed|success|login|ftp|allow|report]\n"
          "  [--clients N] [--seconds S | --requests N] [--warmup S] [--per-conn K]\n"
          "  [--accounts N] [--ips N] [--hashes N] [--warm-ips] [--key KEY] [--pid PID]\n"
          "  [--idle N] [--slow M --slow-socket PATH] [--pwid]\n");
      return 2;
    }
  } catch (const std::exception&) {
    std::fprintf(stderr, "zlk_loadgen: bad number in the arguments\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  struct rlimit nofile {};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  std::atomic<bool> pressureStop{false};
  std::unique_ptr<Pressure> pressure;
  std::thread pressureThread;
  if (o.idle > 0 || o.slow > 0) {
    pressure = std::make_unique<Pressure>(o);
    if (!pressure->Open()) {
      std::fprintf(stderr, "zlk_loadgen: could open only %zu of %d waiting connections\n",
                   pressure->OpenNow(), o.idle + o.slow);
      return 3;
    }
    pressureThread = std::thread([&] { pressure->Run(pressureStop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the server take them all
  }
  Shared shared;
  shared.remaining = o.requests;
  std::vector<ClientResult> results(static_cast<size_t>(o.clients));
  std::vector<std::thread> threads;
  for (int i = 0; i < o.clients; ++i) {
    threads.emplace_back([&, i] { client(o, i, shared, results[static_cast<size_t>(i)]); });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
  auto before = o.pid > 0 ? ReadProc(o.pid) : std::nullopt;
  auto t0 = SteadyClock::now();
  shared.measuring = true;
  if (o.requests > 0) {
    while (!shared.stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    shared.stop = true;
  }
  auto t1 = SteadyClock::now();
  auto after = o.pid > 0 ? ReadProc(o.pid) : std::nullopt;
  for (auto& t : threads) t.join();
  std::string held;
  if (pressure) {
    pressureStop = true;
    pressureThread.join();
    held = fmt::format(R"(,"idle":{},"slow":{},"waiting_open":{},"waiting_reopened":{})", o.idle, o.slow,
                       pressure->OpenNow(), pressure->Reopened());
  }

  std::vector<int64_t> all;
  int64_t errors = 0, blocked = 0;
  for (auto& r : results) {
    all.insert(all.end(), r.latencies.begin(), r.latencies.end());
    errors += r.errors;
    blocked += r.blocked;
  }
  std::sort(all.begin(), all.end());
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  double mean = 0;
  for (int64_t v : all) mean += static_cast<double>(v);
  mean = all.empty() ? 0 : mean / static_cast<double>(all.size()) / 1000.0;
  std::string proc;
  if (before && after) {
    const double done = static_cast<double>(all.size() + static_cast<size_t>(errors));
    const double cpuUs = done > 0 ? (after->cpuSeconds - before->cpuSeconds) * 1e6 / done : 0;
    proc = fmt::format(R"(,"cpu_us_per_req":{:.2f},"rss_kib":{},"hwm_kib":{},"threads":{},"fds":{})", cpuUs,
                       after->rssKiB, after->hwmKiB, after->threads, after->fds);
  }
  fmt::print(
      R"({{"kind":"{}","floor":{},"clients":{},"per_conn":{},"requests":{},"errors":{},"blocked":{},)"
      R"("seconds":{:.3f},"rps":{:.1f},"mean_us":{:.1f},"p50_us":{:.1f},"p90_us":{:.1f},"p99_us":{:.1f},)"
      R"("p999_us":{:.1f}{}{}}})"
      "\n",
      o.kind, o.floor ? "true" : "false", o.clients, o.perConn, all.size(), errors, blocked, secs,
      static_cast<double>(all.size()) / secs, mean, percentileUs(all, 0.5), percentileUs(all, 0.9),
      percentileUs(all, 0.99), percentileUs(all, 0.999), proc, held);
  return errors > 0 ? 3 : 0;
}

}  // namespace
}  // namespace zlk::bench

int main(int argc, char** argv) {
  return zlk::bench::run(argc, argv);
}
