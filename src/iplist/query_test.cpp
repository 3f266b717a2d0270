/*
 * Runs Query over real unix sockets against a scripted service on its own thread. A test starts
 * the service on a path in its temporary directory, queries that path, then checks the verdict,
 * the exact error message, the captured request bytes, the metrics or the log. Scripts write raw
 * bytes, so they can also produce truncated, malformed or late answers. The service's destructor
 * joins its thread but leaves the socket file behind, so a test that starts a second service on
 * the same path must unlink it first.
 */
#include "iplist/query.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "base/strings.hpp"
#include "metrics/metrics.hpp"
#include "proto/zido.pb.h"
#include "testing/fake_clock.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::iplist {
namespace {

using namespace std::chrono_literals;
using wafdmessage::IpCategory;
using wafdmessage::SearchIPResponse;

// Plays the IP-list service: accepts connections one at a time, reads one request frame
// and hands the connection to the test's script, then closes it.
class FakeService {
 public:
  using Script = std::function<void(int fd)>;

  // A null script starts no thread: connections then stay in the kernel's queue, which is how a
  // full backlog is staged. The address is zeroed and the copy stops one byte short, so the path
  // stays terminated.
  FakeService(const std::string& path, Script script, int backlog = 16) : script_(std::move(script)) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, backlog), 0);
    if (script_) thread_ = std::thread([this] { serve(); });
  }
  // The order matters: shutdown makes accept fail and ends serve, the join waits for a script
  // still running, and only then is the descriptor closed, so the thread cannot use a number that
  // has been reused.
  ~FakeService() {
    shutdown(listener_, SHUT_RDWR);  // wakes accept
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

  int Accepted() const { return accepted_.load(); }
  // The frame is stored before the script runs, so a test whose query got an answer from the
  // script finds its request here.
  std::string Request() {
    std::lock_guard lock(mu_);
    return request_;
  }

  // Helpers for scripts.
  static void Send(int fd, std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a departed client into a failed expectation instead of a
    // SIGPIPE that would kill the test process.
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Puts the high length byte first: a 300-byte body gets 0x01 0x2c. Bodies must stay within 65535
  // bytes, as higher length bits are cut off.
  static std::string Frame(const std::string& body) {
    std::string f{static_cast<char>(body.size() >> 8), static_cast<char>(body.size() & 0xff)};
    return f + body;
  }

 private:
  void serve() {
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      std::string req = readFrame(fd);
      {
        std::lock_guard lock(mu_);
        request_ = req;
      }
      script_(fd);
      close(fd);
    }
  }
  // Takes the request in full before the script may close: on Linux, closing a unix stream socket
  // with unread input gives the peer a connection reset, not the plain end of stream that the EOF
  // cases expect.
  static std::string readFrame(int fd) {
    std::string out;
    char buf[512];
    // The first test guards the access to the two length bytes. With 00 10 received, the loop runs
    // until 18 bytes are in. The casts to unsigned keep bytes above 0x7f from turning negative.
    while (out.size() < 2 || out.size() < 2 + ((size_t{uint8_t(out[0])} << 8) | uint8_t(out[1]))) {
      pollfd p{fd, POLLIN, 0};
      // Gives up after 2 s without data and returns what has come, so a stalled client cannot
      // block the destructor's join for good.
      if (poll(&p, 1, 2000) <= 0) break;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  Script script_;
  int listener_ = -1;
  std::thread thread_;
  // Atomic because the test thread reads it while serve may be counting.
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::string request_;  // guarded by mu_
};

// An error field that is present but empty differs on the wire from an absent one, hence the
// separate flag; without setError the error text is ignored.
std::string response(std::vector<std::pair<std::string, IpCategory>> found, std::string error = "",
                     bool setError = false) {
  SearchIPResponse r;
  for (auto& [ip, cat] : found) {
    auto* f = r.add_ips();
    f->set_ip(ip);
    f->set_category(cat);
  }
  if (setError) r.set_error(error);
  return r.SerializeAsString();
}

class QueryTest : public ::testing::Test {
 protected:
  QueryOptions opts() {
    QueryOptions o;
    o.socketPath = dir_.File("iplist.sock");
    return o;
  }
  testing::TempDir dir_;
};

TEST_F(QueryTest, SendsTheExactRequestFrame) {
  FakeService svc(opts().socketPath, [](int fd) { FakeService::Send(fd, FakeService::Frame("")); });
  auto r = Query("192.0.2.1", opts());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(*r);
  // 0010 is the body length, 16. Then 0a 09 and the nine characters of the address, 10 01 for the
  // cache flag, and 18 f403 for the time limit: 0x74 + (3 << 7) = 116 + 384 = 500.
  EXPECT_EQ(HexEncode(svc.Request()), "00100a093139322e302e322e31100118f403");
}

// One white entry anywhere in the answer is enough, whatever address it names and whatever other
// entries say.
TEST_F(QueryTest, ClassifiesResponses) {
  using C = IpCategory;
  struct Case {
    std::string name;
    std::string frame;
    bool want;
  };
  auto F = FakeService::Frame;
  std::vector<Case> cases = {
      {"white", F(response({{"192.0.2.1", C::CATEGORY_WHITE}})), true},
      {"black and white", F(response({{"192.0.2.1", C::CATEGORY_BLACK}, {"192.0.2.1", C::CATEGORY_WHITE}})),
       true},
      {"white entry for another address still counts", F(response({{"10.0.0.1", C::CATEGORY_WHITE}})), true},
      {"black", F(response({{"192.0.2.1", C::CATEGORY_BLACK}})), false},
      {"gray kinds", F(response({{"192.0.2.1", C::CATEGORY_GRAY}, {"192.0.2.1", C::CATEGORY_GRAYSPLASH}})),
       false},
      {"not found", F(response({{"192.0.2.1", C::CATEGORY_NOT_FOUND}})), false},
      {"empty frame", F(""), false},
      {"empty error text is no error", F(response({{"192.0.2.1", C::CATEGORY_WHITE}}, "", true)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc(opts().socketPath, [&](int fd) { FakeService::Send(fd, c.frame); });
    auto r = Query("192.0.2.1", opts());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want);
    // The next bind to this path would fail while the file exists. The service is still alive
    // here, but its listener no longer needs the name.
    unlink(opts().socketPath.c_str());
  }
}

TEST_F(QueryTest, BadResponsesAreErrors) {
  // FoundIP{ip: "1.2.3.4", category: 7} inside SearchIPResponse.ips.
  std::string badCategory = std::string("\x0a\x0b\x0a\x07", 4) + "1.2.3.4" + std::string("\x10\x07", 2);
  // The outer length is 9: two bytes of tag and length plus seven of address; the bad category
  // above adds two, giving 0x0b. The address is a separate literal because a hex escape swallows
  // following hex digits, so "\x07" and "1" would merge.
  std::string noCategory = std::string("\x0a\x09\x0a\x07", 4) + "1.2.3.4";
  struct Case {
    std::string name;
    // Sent as it stands, length prefix included, so a case can break the framing too. For example,
    // 00 0a 0a promises ten body bytes and delivers one.
    std::string bytes;
    std::string want;  // error message, exactly
  };
  auto F = FakeService::Frame;
  std::vector<Case> cases = {
      {"service error wins over white",
       F(response({{"192.0.2.1", IpCategory::CATEGORY_WHITE}}, "backend unavailable", true)),
       "backend unavailable"},
      {"closed without answer", "", "read: EOF"},
      {"closed inside the length", std::string(1, '\0'), "read: unexpected EOF"},
      {"closed inside the body", std::string("\x00\x0a\x0a", 3), "read: unexpected EOF"},
      {"garbage", F("\xff\xff\xff\xff"), "decode response: malformed message"},
      {"category out of range", F(badCategory), "decode response: missing required fields: ips[0].category"},
      {"category missing", F(noCategory), "decode response: missing required fields: ips[0].category"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc(opts().socketPath, [&](int fd) {
      // With nothing sent, the service closes right after the script, and the client sees the
      // stream end before any length byte.
      if (!c.bytes.empty()) FakeService::Send(fd, c.bytes);
    });
    auto r = Query("192.0.2.1", opts());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    unlink(opts().socketPath.c_str());
  }
}

TEST_F(QueryTest, NoConnectionForEmptyOrInvalidText) {
  std::atomic<int> calls{0};
  FakeService svc(opts().socketPath, [&](int) { ++calls; });
  auto empty = Query("", opts());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  // In turn: a host name, an octet above 255, a zone mark with no zone, and a zone on an IPv4
  // address.
  for (std::string bad : {"example.com", "192.0.2.256", "::1%", "192.0.2.1%eth0"}) {
    auto r = Query(bad, opts());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid IP address \"" + bad + "\"");
  }
  EXPECT_EQ(svc.Accepted(), 0);
}

TEST_F(QueryTest, ZonedIPv6IsSentUnchanged) {
  FakeService svc(opts().socketPath, [](int fd) { FakeService::Send(fd, FakeService::Frame("")); });
  ASSERT_TRUE(Query("fe80::1%eth0", opts()));
  wafdmessage::SearchIPRequest req;
  // Skips the two length bytes; the rest is the bare message.
  ASSERT_TRUE(req.ParseFromString(svc.Request().substr(2)));
  ASSERT_EQ(req.ips_size(), 1);
  EXPECT_EQ(req.ips(0), "fe80::1%eth0");
}

// Every query is counted by its answer; a failure is also kept, with its time on the
// process clock, for the operator's status.
TEST_F(QueryTest, QueriesAreCountedAndTheLastFailureKept) {
  FakeClock clock(FromUnixSeconds(1800000000));
  ScopedClock scoped(clock);
  metrics::AgentMetrics& m = metrics::Agent();
  // The counters are shared by the whole process and other tests raise them too, so the checks
  // below compare differences.
  const uint64_t white = m.iplistWhite.Value(), notWhite = m.iplistNotWhite.Value(),
                 err = m.iplistError.Value();
  {
    FakeService svc(opts().socketPath, [](int fd) {
      FakeService::Send(fd, FakeService::Frame(response({{"192.0.2.1", IpCategory::CATEGORY_WHITE}})));
    });
    ASSERT_TRUE(Query("192.0.2.1", opts()).value());
  }
  unlink(opts().socketPath.c_str());
  {
    FakeService svc(opts().socketPath, [](int fd) { FakeService::Send(fd, FakeService::Frame("")); });
    ASSERT_FALSE(Query("192.0.2.1", opts()).value());
  }
  // Removing the file makes the next connect fail with "no such file or directory"; a leftover
  // file without a listener would give a refused connection instead.
  unlink(opts().socketPath.c_str());
  ASSERT_FALSE(Query("192.0.2.1", opts()));  // nobody listens
  ASSERT_TRUE(Query("", opts()));            // not asked: not counted
  EXPECT_EQ(m.iplistWhite.Value(), white + 1);
  EXPECT_EQ(m.iplistNotWhite.Value(), notWhite + 1);
  EXPECT_EQ(m.iplistError.Value(), err + 1);
  metrics::PeerHealth::Last last = m.iplistHealth.Read();
  EXPECT_EQ(last.error, "dial unix " + opts().socketPath + ": no such file or directory");
  EXPECT_EQ(last.at, 1800000000);
}

TEST_F(QueryTest, MissingServiceIsAConnectError) {
  auto r = Query("192.0.2.1", opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), ENOENT);
  EXPECT_EQ(r.error().Message(), "dial unix " + opts().socketPath + ": no such file or directory");
}

TEST_F(QueryTest, APathNoSocketAddressHoldsIsRefusedInTheClientsOwnWords) {
  QueryOptions o = opts();
  // 201 characters, more than the 108 bytes of sun_path on Linux, so the query fails before it
  // tries to connect.
  o.socketPath = "/" + std::string(200, 'p');
  auto r = Query("192.0.2.1", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial unix " + o.socketPath + ": socket path too long");
}

TEST_F(QueryTest, ConnectGivesUpWhenTheBacklogStaysFull) {
  FakeService svc(opts().socketPath, nullptr, /*backlog=*/0);  // never accepts
  auto o = opts();
  o.connectTimeout = 200ms;
  // One pending connection fills a backlog of 0; the next connect waits for room.
  int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, o.socketPath.c_str(), sizeof addr.sun_path - 1);
  // Succeeds although nobody accepts: for a unix stream socket, joining the listener's queue
  // completes the connect.
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto r = Query("192.0.2.1", o);
  close(filler);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout());
  EXPECT_EQ(r.error().Message(), "dial unix " + o.socketPath + ": i/o timeout");
}

TEST_F(QueryTest, OneDeadlineCoversTheWholeExchange) {
  auto o = opts();
  o.exchangeTimeout = 200ms;
  // Declared before the service, whose thread reads it by reference until the destructor joins it.
  std::string frame = FakeService::Frame(response({{"192.0.2.1", IpCategory::CATEGORY_WHITE}}));
  // Each part arrives within 200 ms of the previous one, the whole after 240 ms. The
  // client may have gone by the second part, so its send is allowed to fail.
  FakeService svc(o.socketPath, [&](int fd) {
    std::this_thread::sleep_for(120ms);
    FakeService::Send(fd, frame.substr(0, 2));
    std::this_thread::sleep_for(120ms);
    (void)send(fd, frame.data() + 2, frame.size() - 2, MSG_NOSIGNAL);
  });
  auto r = Query("192.0.2.1", o);
  // The length arrives at about 120 ms, but the body is due at 240 ms, past the 200 ms deadline
  // set before the write. A limit restarted at each read would have let this answer through.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout());
  EXPECT_EQ(r.error().Message(), "read: i/o timeout");
}

TEST_F(QueryTest, TraceLines) {
  testing::LogCapture logs;
  FakeService svc(opts().socketPath, [](int fd) {
    FakeService::Send(fd, FakeService::Frame(response({{"192.0.2.1", IpCategory::CATEGORY_WHITE}})));
  });
  ASSERT_TRUE(Query("192.0.2.1", opts()));
  EXPECT_TRUE(logs.Contains("---[zido]->> 192.0.2.1")) << logs.Text();
  // This line is built only when trace level is on, and its text opens with the first entry of the
  // decoded answer.
  EXPECT_TRUE(logs.Contains("<--[zido]---ips {")) << logs.Text();
}

}  // namespace
}  // namespace zlk::iplist
