/*
 * Sends a DNS query to a server over UDP, falls back to TCP when the reply is truncated, and runs
 * several such exchanges at once on one thread. ResolveServer turns the server text into a socket
 * address, Start sends the datagram, and RunExchanges then polls the sockets and calls OnReady on
 * the ready ones. Each exchange is a state machine on a non-blocking socket: Udp, then if needed
 * TcpConnect, TcpWrite and TcpRead, then Done. Every outcome goes through finish, which closes the
 * socket and keeps either a reply or an error.
 */
#include "rbl/exchange.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/clock.hpp"
#include "base/ip.hpp"
#include "platform/bounded_lookup.hpp"
#include "rbl/ldns.hpp"

namespace zlk::rbl {
namespace {

// Without EDNS a UDP reply is at most 512 octets; the room above that only lets us see
// and drop oversized datagrams instead of reading them cut short.
constexpr size_t kUdpBuffer = 4096;

Error sysError(const char* op) {
  return Error::Wrap(op, Error::FromErrno(errno));
}

uint16_t wireID(std::span<const uint8_t> wire) {
  return wire.size() < 2 ? 0 : static_cast<uint16_t>((wire[0] << 8) | wire[1]);
}

}  // namespace

zlk::Result<ServerAddr> ResolveServer(const std::string& server, SteadyTime deadline) {
  std::string host = server, port = "53";
  if (!server.empty() && server.front() == '[') {
    auto close = server.find(']');
    if (close == std::string::npos) return Fail("address " + server + ": missing ']' in address");
    host = server.substr(1, close - 1);
    if (close + 1 < server.size()) {
      if (server[close + 1] != ':') return Fail("address " + server + ": unexpected text after ']'");
      port = server.substr(close + 2);
    }
  } else if (auto colon = server.rfind(':'); colon != std::string::npos && server.find(':') == colon) {
    host = server.substr(0, colon);  // one colon: host:port; more: a bare IPv6 address
    port = server.substr(colon + 1);
  }
  // strtoul stops at the first character it cannot use, so *end shows trailing text: "53x" is
  // refused. The empty check is separate because an empty string also leaves *end at the
  // terminator.
  char* end = nullptr;
  unsigned long portNum = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || portNum > 65535) return Fail("address " + server + ": invalid port");

  // An address literal is used as it is; a name goes through the system's resolver.
  std::string ip = host;
  std::optional<IPAddr> addr = ParseIP(ip);
  if (!addr) {
    // The lookup waits on the process clock: the time left of the check is carried over.
    const auto left = deadline - std::chrono::steady_clock::now();
    auto addrs = platform::LookupHostBy(
        host, CurrentClock().Now() + std::chrono::duration_cast<Duration>(std::max(left, left.zero())));
    if (!addrs) return Fail(Error::Wrap("address " + server, addrs.error()));
    if (addrs->empty()) return Fail("address " + server + ": no such host");
    ip = addrs->front();
    addr = ParseIP(ip);
  }
  ServerAddr out;
  // By the text, not the bytes: "::ffff:192.0.2.1" is dialled as IPv6.
  if (addr && ip.find(':') == std::string::npos) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(portNum));
    // An IPv4 address sits in the last 4 of the 16 bytes.
    std::memcpy(&sin->sin_addr, &addr->bytes[12], 4);
    out.len = sizeof(sockaddr_in);
  } else if (addr) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(portNum));
    std::memcpy(&sin6->sin6_addr, addr->bytes.data(), 16);
    out.len = sizeof(sockaddr_in6);
  } else {
    return Fail("address " + server + ": not an IP address: " + ip);
  }
  return out;
}

Exchange::Exchange(std::vector<uint8_t> query, const ServerAddr& server)
    : query_(std::move(query)), server_(server) {}

Exchange::~Exchange() {
  if (fd_ >= 0) close(fd_);
}

uint16_t Exchange::id() const {
  return wireID(query_);
}

short Exchange::Events() const {
  // An exchange waiting to connect or write needs a writable socket; polling for input there would
  // sleep until the deadline.
  return (state_ == State::TcpConnect || state_ == State::TcpWrite) ? POLLOUT : POLLIN;
}

void Exchange::finish(Packet reply, std::optional<Error> err) {
  if (fd_ >= 0) close(fd_);
  // Setting fd_ to -1 keeps the destructor from closing a number that may by then belong to
  // another file.
  fd_ = -1;
  reply_ = std::move(reply);
  err_ = std::move(err);
  state_ = State::Done;
}

void Exchange::Abort(Error err) {
  if (!Done()) finish(nullptr, std::move(err));
}

void Exchange::Start() {
  fd_ = socket(server_.addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return finish(nullptr, sysError("dial udp"));
  // A connected socket takes datagrams from the server's address only, and an ICMP
  // "port unreachable" comes back as a refused connection.
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&server_.addr), server_.len) != 0) {
    return finish(nullptr, sysError("dial udp"));
  }
  if (send(fd_, query_.data(), query_.size(), 0) != static_cast<ssize_t>(query_.size())) {
    return finish(nullptr, sysError("write udp"));
  }
  state_ = State::Udp;
}

void Exchange::OnReady() {
  if (state_ == State::Udp) return onUdp();
  if (state_ != State::Done && state_ != State::Idle) return onTcp();
}

void Exchange::onUdp() {
  if (buf_.size() < kUdpBuffer) buf_.resize(kUdpBuffer);
  for (;;) {
    // MSG_TRUNC makes recv return the datagram's real length even when it exceeds the buffer,
    // which is how oversized ones are recognised below. The loop drains the socket until EAGAIN or
    // a usable reply.
    ssize_t n = recv(fd_, buf_.data(), buf_.size(), MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      return finish(nullptr, sysError("read udp"));
    }
    std::span<const uint8_t> wire(buf_.data(), static_cast<size_t>(n));
    // Not ours, cut short or not a DNS message: keep waiting for the real reply.
    if (static_cast<size_t>(n) > buf_.size() || n < LDNS_HEADER_SIZE || wireID(wire) != id()) continue;
    Packet reply = ParseMessage(wire);
    if (!reply) continue;
    // The TC bit says the answer did not fit in the datagram, so this reply is dropped and the
    // same query is asked again over TCP.
    if (!ldns_pkt_tc(reply.get())) return finish(std::move(reply), std::nullopt);
    return startTcp();
  }
}

void Exchange::startTcp() {
  close(fd_);
  usedTCP_ = true;
  fd_ = socket(server_.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return finish(nullptr, sysError("dial tcp"));
  buf_.clear();
  // DNS over TCP puts a two-octet length before the message, high octet first: a query of 300
  // octets starts with 1 and 44.
  buf_.push_back(static_cast<uint8_t>(query_.size() >> 8));
  buf_.push_back(static_cast<uint8_t>(query_.size() & 0xff));
  buf_.insert(buf_.end(), query_.begin(), query_.end());
  pos_ = 0;
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&server_.addr), server_.len) == 0) {
    state_ = State::TcpWrite;
  } else if (errno == EINPROGRESS) {
    // Still under way: the socket turns writable when the attempt ends, well or badly, and onTcp
    // then reads the outcome.
    state_ = State::TcpConnect;
  } else {
    finish(nullptr, sysError("dial tcp"));
  }
}

void Exchange::onTcp() {
  if (state_ == State::TcpConnect) {
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
      return finish(nullptr, sysError("dial tcp"));
    if (soerr != 0) return finish(nullptr, Error::Wrap("dial tcp", Error::FromErrno(soerr)));
    // No return here: the socket is writable now, so the query goes out in the same call.
    state_ = State::TcpWrite;
  }
  if (state_ == State::TcpWrite) {
    while (pos_ < buf_.size()) {
      ssize_t n = send(fd_, buf_.data() + pos_, buf_.size() - pos_, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) return finish(nullptr, sysError("write tcp"));
      pos_ += static_cast<size_t>(n);
    }
    buf_.assign(2, 0);  // the reply's length prefix comes first
    pos_ = 0;
    state_ = State::TcpRead;
    return;
  }
  for (;;) {
    ssize_t n = recv(fd_, buf_.data() + pos_, buf_.size() - pos_, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0) return finish(nullptr, sysError("read tcp"));
    if (n == 0) return finish(nullptr, Error("read tcp: unexpected EOF"));
    pos_ += static_cast<size_t>(n);
    if (pos_ < buf_.size()) continue;
    // Two octets can only be the prefix, as a message is never shorter than its 12-octet header. A
    // prefix of 1 and 44 resizes the buffer to 300 for the message.
    if (buf_.size() == 2) {
      size_t len = (size_t{buf_[0]} << 8) | buf_[1];
      if (len < LDNS_HEADER_SIZE) return finish(nullptr, Error("read tcp: reply too short"));
      buf_.assign(len, 0);
      pos_ = 0;
      continue;
    }
    // TCP brings the reply on our own connection, so unlike UDP a wrong ID or unreadable message
    // ends the exchange instead of being skipped.
    if (wireID(buf_) != id()) return finish(nullptr, Error("read tcp: reply ID does not match the query"));
    Packet reply = ParseMessage(buf_);
    if (!reply) return finish(nullptr, Error("read tcp: cannot parse the reply"));
    return finish(std::move(reply), std::nullopt);
  }
}

// The exchanges must have been started already. onDone gets each finished index once; returning
// false ends the run and leaves the other exchanges unfinished for their owner to destroy.
void RunExchanges(std::span<Exchange* const> exchanges, SteadyTime deadline,
                  const std::function<bool(size_t)>& onDone) {
  std::vector<bool> reported(exchanges.size(), false);
  auto reportFinished = [&]() {
    for (size_t i = 0; i < exchanges.size(); ++i) {
      if (reported[i] || !exchanges[i]->Done()) continue;
      reported[i] = true;
      if (!onDone(i)) return false;
    }
    return true;
  };
  std::vector<pollfd> fds;
  std::vector<size_t> which;
  for (;;) {
    if (!reportFinished()) return;
    fds.clear();
    which.clear();
    for (size_t i = 0; i < exchanges.size(); ++i) {
      if (exchanges[i]->Done()) continue;
      fds.push_back(pollfd{exchanges[i]->Fd(), exchanges[i]->Events(), 0});
      which.push_back(i);
    }
    if (fds.empty()) return;
    // Rounded up: with 0.3 ms left, rounding down would give 0 and time out before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      for (size_t i : which) exchanges[i]->Abort(Error::Timeout());
      continue;  // reports the time-outs
    }
    int n = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) {
      Error err = sysError("poll");
      for (size_t i : which) exchanges[i]->Abort(err);
      continue;
    }
    // After an interruption or an expired wait n is not positive, so nothing is stepped and the
    // loop measures the time left again. Error flags count as ready too, since the next socket
    // call then reports the error.
    for (size_t k = 0; n > 0 && k < fds.size(); ++k) {
      if (fds[k].revents != 0) exchanges[which[k]]->OnReady();
    }
  }
}

}  // namespace zlk::rbl
