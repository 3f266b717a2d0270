// The servers the load generator measures the agent against, and the fast peers the
// agent talks to while it is measured. The floors serve on the same serving loop and
// worker pool as the agent (net::ConnServer with a net::Service), so a floor differs from
// the agent only by the work done per request:
//   floor    read a request, answer a fixed 40-byte reply, read again until the client
//            closes (the agent's connection pattern). With --upstream, each request also
//            makes one exchange with the IP-list service first, as the agent's "check" does.
//            With --relay, the request is an FTP daemon's message: it is passed to the
//            cPanel stub at that socket and the stub's reply is the answer, as the agent's
//            FTP relay does (after its IP-list exchange, with --upstream too).
//   policyfloor  Dovecot's policy endpoint as the agent serves it: the same HTTP framing on
//            keep-alive connections, every request answered {"status":0,"msg":""}.
//   cpanel   cPanel's FTP authentication socket: one message in, "auth_ok:1" for the
//            password "secret" and "auth_ok:0" for any other, then close.
//   iplist   the host product's IP-list service: one framed SearchIPRequest in, one framed
//            SearchIPResponse out (every address not listed), then close.
//   dns      a DNS blocklist server on a loopback port answering NXDOMAIN at once.
// The server prints "ready <address>" on standard output and runs until SIGINT or SIGTERM.
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "ftp/message.hpp"
#include "ftp/relay.hpp"
#include "net/conn.hpp"
#include "net/conn_server.hpp"
#include "net/listener.hpp"
#include "policy_http/http_request.hpp"
#include "proto/zido.pb.h"
#include "rbl/test_dns_peer.hpp"

namespace zlk::bench {
namespace {

constexpr std::string_view kFloorReply = R"({"action":"ZLK_OK","message":"floor-ok"})";
static_assert(kFloorReply.size() == 40);

constexpr auto kReadLimit = std::chrono::seconds(5);

// Reads exactly buf.size() bytes, or fails.
bool readFull(net::Conn& conn, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = conn.Read(buf.subspan(got));
    if (!n) return false;
    got += *n;
  }
  return true;
}

// One framed message: a 2-byte big-endian length, then the body.
std::string frame(const std::string& body) {
  std::string f;
  f.push_back(static_cast<char>(body.size() >> 8));
  f.push_back(static_cast<char>(body.size() & 0xff));
  return f + body;
}

bool readFrame(net::Conn& conn, std::string& body) {
  std::array<char, 2> len;
  if (!readFull(conn, len)) return false;
  body.resize((static_cast<size_t>(static_cast<uint8_t>(len[0])) << 8) | static_cast<uint8_t>(len[1]));
  return readFull(conn, body);
}

// The IP-list exchange floor B makes per request, with the request the agent would send.
bool upstreamExchange(const std::string& path, const std::string& request) {
  auto c = net::DialUnix(path, std::chrono::seconds(1));
  if (!c) return false;
  (*c)->SetDeadline(net::DeadlineIn(std::chrono::seconds(1)));
  if (!(*c)->Write(request)) return false;
  std::string body;
  bool ok = readFrame(**c, body);
  (void)(*c)->Close();
  return ok;
}

// The relay floor C makes: the message to the cPanel stub, its reply back.
bool relayExchange(const std::string& path, const std::string& msg, std::string& reply) {
  auto c = net::DialUnix(path, std::chrono::seconds(1));
  if (!c) return false;
  (*c)->SetDeadline(net::DeadlineIn(std::chrono::seconds(1)));
  bool ok = false;
  if ((*c)->Write(msg)) {
    auto got = ftp::CPanelFtpAuthRecv(**c);
    ok = got.has_value();
    if (ok) reply = std::move(*got);
  }
  (void)(*c)->Close();
  return ok;
}

void serveCPanel(net::Conn& conn) {
  conn.SetDeadline(net::DeadlineIn(kReadLimit));
  auto msg = ftp::CPanelFtpAuthRecv(conn);
  if (!msg) return;
  ftp::CPanelAuthMsg m;
  m.Unmarshal(*msg);
  (void)conn.Write(m.Password == "secret" ? "auth_ok:1\nend\n" : "auth_ok:0\nend\n");
}

// The floor as the agent serves the module socket: one read is one request, and the
// connection waits in the loop for the next.
net::Service floorService(const std::string& upstream, const std::string& upstreamRequest) {
  net::Service svc;
  svc.maxBytes = 2048;
  svc.waiting = [](net::Conn& conn) { conn.SetReadDeadline(net::DeadlineIn(kReadLimit)); };
  svc.frame = [](std::string_view got, size_t, bool) -> Result<size_t> { return got.size(); };
  svc.handle = [&upstream, &upstreamRequest](const std::shared_ptr<net::Conn>& c,
                                             const Result<std::string_view>& req) {
    if (!req) return net::Next::kClose;
    if (!upstream.empty() && !upstreamExchange(upstream, upstreamRequest)) return net::Next::kClose;
    return c->Write(kFloorReply) ? net::Next::kWait : net::Next::kClose;
  };
  return svc;
}

// The relay floor as the agent serves the FTP socket: the message is read whole in the loop.
net::Service relayFloorService(const std::string& upstream, const std::string& upstreamRequest,
                               const std::string& relay) {
  net::Service svc;
  svc.maxBytes = ftp::kMaxMessageBytes;
  svc.accepted = [](net::Conn& conn) {
    conn.SetReadDeadline(net::DeadlineIn(kReadLimit));
    return true;
  };
  svc.frame = [](std::string_view got, size_t before, bool) { return ftp::FrameMessage(got, before); };
  svc.handle = [&upstream, &upstreamRequest, &relay](const std::shared_ptr<net::Conn>& c,
                                                     const Result<std::string_view>& msg) {
    if (!msg) return net::Next::kClose;
    std::string reply;
    if (!upstream.empty() && !upstreamExchange(upstream, upstreamRequest)) return net::Next::kClose;
    if (!relayExchange(relay, std::string(*msg), reply)) return net::Next::kClose;
    (void)c->Write(reply);
    return net::Next::kClose;
  };
  return svc;
}

// The policy floor: the agent's framing and parsing of each request, a fixed answer.
net::Service policyFloorService() {
  net::Service svc;
  svc.maxBytes = policy_http::kMaxHead + policy_http::kMaxBody;
  svc.readChunk = 4096;
  svc.waiting = [](net::Conn& conn) { conn.SetReadDeadline(net::DeadlineIn(kReadLimit)); };
  svc.frame = [](std::string_view got, size_t, bool) -> Result<size_t> {
    auto framed = policy_http::FrameRequest(got);
    if (auto* n = std::get_if<size_t>(&framed)) return *n;
    return Fail(Error("refused"));
  };
  svc.handle = [](const std::shared_ptr<net::Conn>& c, const Result<std::string_view>& req) {
    if (!req) return net::Next::kClose;
    auto parsed = policy_http::ParseRequest(*req);
    if (!std::holds_alternative<policy_http::HTTPRequest>(parsed)) return net::Next::kClose;
    constexpr std::string_view answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 21\r\n\r\n"
        R"({"status":0,"msg":""})";
    return c->Write(answer) ? net::Next::kWait : net::Next::kClose;
  };
  return svc;
}

void serveIPList(net::Conn& conn) {
  conn.SetDeadline(net::DeadlineIn(kReadLimit));
  std::string body;
  if (!readFrame(conn, body)) return;
  wafdmessage::SearchIPRequest req;
  if (!req.ParseFromString(body)) return;
  wafdmessage::SearchIPResponse resp;
  for (const auto& ip : req.ips()) {
    auto* found = resp.add_ips();
    found->set_ip(ip);
    found->set_category(wafdmessage::CATEGORY_NOT_FOUND);
  }
  (void)conn.Write(frame(resp.SerializeAsString()));
}

int usage() {
  std::fprintf(stderr,
               "usage: zlk_bench_server floor SOCKET [--upstream IPLIST_SOCKET] [--relay CPANEL_SOCKET]\n"
               "       zlk_bench_server policyfloor SOCKET\n"
               "       zlk_bench_server iplist SOCKET\n"
               "       zlk_bench_server cpanel SOCKET\n"
               "       zlk_bench_server dns\n");
  return 2;
}

sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts, so all inherit it
  return set;
}

void waitForStop(const sigset_t& set) {
  int sig = 0;
  sigwait(&set, &sig);
}

int run(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string role = argv[1];
  sigset_t stop = blockStopSignals();
  signal(SIGPIPE, SIG_IGN);

  if (role == "dns") {
    rbl::testing::ScriptedDnsServer dns([](const rbl::testing::DnsQuery& q) {
      rbl::testing::ReplySpec nxdomain;
      nxdomain.rcode = 3;
      return rbl::testing::Action{rbl::testing::BuildReply(q, nxdomain)};
    });
    std::printf("ready %s\n", dns.Addr().c_str());
    std::fflush(stdout);
    waitForStop(stop);
    return 0;
  }

  if (argc < 3) return usage();
  std::string path = argv[2];
  std::string upstream, relay;
  for (int i = 3; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc || (flag != "--upstream" && flag != "--relay")) return usage();
    (flag == "--upstream" ? upstream : relay) = argv[i + 1];
  }
  net::Handler handler;
  std::optional<net::Service> service;
  std::string upstreamRequest;
  if (role == "floor") {
    wafdmessage::SearchIPRequest req;
    req.add_ips("198.51.100.7");
    req.set_allowtousecache(true);
    req.set_requesttimeout(500);
    upstreamRequest = frame(req.SerializeAsString());
    service = relay.empty() ? floorService(upstream, upstreamRequest)
                            : relayFloorService(upstream, upstreamRequest, relay);
  } else if (role == "policyfloor") {
    service = policyFloorService();
  } else if (role == "cpanel") {
    handler = [](const std::shared_ptr<net::Conn>& c) { serveCPanel(*c); };
  } else if (role == "iplist") {
    handler = [](const std::shared_ptr<net::Conn>& c) { serveIPList(*c); };
  } else {
    return usage();
  }

  auto listener = net::Listener::ListenUnix(path);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Message().c_str());
    return 1;
  }
  net::ConnServer server;
  server.SetTaskGuard(nullptr);  // no failure watchdog in a bench peer
  server.SetAcceptList({{path, *listener}});
  if (auto st = service ? server.Serve(path, std::move(*service)) : server.Serve(path, handler); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("ready %s\n", path.c_str());
  std::fflush(stdout);
  waitForStop(stop);
  server.CloseListeners();
  server.CloseConnections();
  return 0;
}

}  // namespace
}  // namespace zlk::bench

int main(int argc, char** argv) {
  return zlk::bench::run(argc, argv);
}
