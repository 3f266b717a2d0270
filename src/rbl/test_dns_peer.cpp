#include "rbl/test_dns_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/strings.hpp"
#include "rbl/ldns.hpp"

namespace zlk::rbl::testing {
namespace {

using Clock = std::chrono::steady_clock;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binds a UDP and a TCP socket to the same free loopback port.
void bindPair(int& udp, int& tcp, uint16_t& port) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = loopback(0);
    check(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind udp");
    socklen_t len = sizeof a;
    getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(tcp, 16) == 0) return;
    close(udp);
    close(tcp);
  }
  throw std::runtime_error("no free port pair");
}

std::optional<DnsQuery> parseQuery(const uint8_t* data, size_t len, bool tcp) {
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, data, len) != LDNS_STATUS_OK) return std::nullopt;
  DnsQuery q;
  q.id = ldns_pkt_id(pkt);
  q.tcp = tcp;
  q.wire.assign(data, data + len);
  if (ldns_pkt_qdcount(pkt) == 1) {
    const ldns_rr* rr = ldns_rr_list_rr(ldns_pkt_question(pkt), 0);
    char* s = ldns_rdf2str(ldns_rr_owner(rr));
    q.name = ToLower(s);
    free(s);
    q.qtype = ldns_rr_get_type(rr);
  }
  ldns_pkt_free(pkt);
  return q;
}

bool readFull(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return false;
    ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

std::vector<uint8_t> BuildReply(const DnsQuery& q, const ReplySpec& spec) {
  ldns_pkt* pkt = ldns_pkt_new();
  ldns_pkt_set_id(pkt, spec.id.value_or(q.id));
  ldns_pkt_set_qr(pkt, spec.qr);
  ldns_pkt_set_rd(pkt, true);
  ldns_pkt_set_ra(pkt, true);
  ldns_pkt_set_tc(pkt, spec.tc);
  ldns_pkt_set_rcode(pkt, spec.rcode);
  ldns_rr* question = ldns_rr_new();
  ldns_rr_set_question(question, true);
  ldns_rr_set_owner(question, ldns_dname_new_frm_str(spec.questionName.value_or(q.name).c_str()));
  ldns_rr_set_type(question, static_cast<ldns_rr_type>(spec.questionType.value_or(q.qtype)));
  ldns_rr_set_class(question, LDNS_RR_CLASS_IN);
  ldns_pkt_push_rr(pkt, LDNS_SECTION_QUESTION, question);
  auto push = [&](const std::vector<std::string>& texts, ldns_pkt_section section) {
    for (const auto& t : texts) {
      ldns_rr* rr = nullptr;
      if (ldns_rr_new_frm_str(&rr, t.c_str(), 3600, nullptr, nullptr) != LDNS_STATUS_OK) {
        throw std::runtime_error("bad record text: " + t);
      }
      ldns_pkt_push_rr(pkt, section, rr);
    }
  };
  push(spec.answer, LDNS_SECTION_ANSWER);
  push(spec.authority, LDNS_SECTION_AUTHORITY);
  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_pkt2wire(&wire, pkt, &size);
  std::vector<uint8_t> out(wire, wire + size);
  free(wire);
  ldns_pkt_free(pkt);
  return out;
}

ScriptedDnsServer::ScriptedDnsServer(Script script) : script_(std::move(script)) {
  bindPair(udp_, tcp_, port_);
  wake_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

ScriptedDnsServer::~ScriptedDnsServer() {
  uint64_t one = 1;
  (void)write(wake_, &one, sizeof one);
  thread_.join();
  close(udp_);
  close(tcp_);
  close(wake_);
}

std::vector<DnsQuery> ScriptedDnsServer::Queries() {
  std::lock_guard lock(mu_);
  return queries_;
}

void ScriptedDnsServer::serve() {
  struct Pending {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
    sockaddr_storage to;
    socklen_t toLen;
  };
  std::vector<Pending> pending;
  std::vector<uint8_t> buf(65535);
  for (;;) {
    int timeout = -1;
    auto now = Clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->due <= now) {
        sendto(udp_, it->bytes.data(), it->bytes.size(), 0, reinterpret_cast<sockaddr*>(&it->to), it->toLen);
        it = pending.erase(it);
        continue;
      }
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(it->due - now).count());
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
      ++it;
    }
    pollfd fds[3] = {{wake_, POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
    if (poll(fds, 3, timeout) < 0) continue;
    if (fds[0].revents) return;
    if (fds[1].revents) {
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n <= 0) continue;
      auto q = parseQuery(buf.data(), static_cast<size_t>(n), false);
      if (!q) continue;
      {
        std::lock_guard lock(mu_);
        queries_.push_back(*q);
      }
      Action a = script_(*q);
      if (a.reply) pending.push_back({Clock::now() + a.delay, std::move(*a.reply), from, fromLen});
    }
    if (fds[2].revents) {
      int fd = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        serveTcp(fd);
        close(fd);
      }
    }
  }
}

void ScriptedDnsServer::serveTcp(int fd) {
  uint8_t head[2];
  if (!readFull(fd, head, 2)) return;
  std::vector<uint8_t> msg((size_t{head[0]} << 8) | head[1]);
  if (!readFull(fd, msg.data(), msg.size())) return;
  auto q = parseQuery(msg.data(), msg.size(), true);
  if (!q) return;
  {
    std::lock_guard lock(mu_);
    queries_.push_back(*q);
  }
  Action a = script_(*q);
  if (!a.reply) return;
  std::this_thread::sleep_for(a.delay);
  std::vector<uint8_t> out{static_cast<uint8_t>(a.reply->size() >> 8), static_cast<uint8_t>(a.reply->size())};
  out.insert(out.end(), a.reply->begin(), a.reply->end());
  (void)send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

}  // namespace zlk::rbl::testing
