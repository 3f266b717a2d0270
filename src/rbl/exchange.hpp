// One DNS request/reply exchange with the blocklist server: the query goes out over UDP;
// a reply with the truncation bit makes us send the same message (same ID) again over
// TCP and use that reply. Replies are matched by ID; a UDP datagram that is not a reply to
// our query is ignored. Exchanges are non-blocking and driven together by RunExchanges,
// which puts one deadline on all of them, so A and AAAA travel in parallel without extra
// threads and nothing outlives the deadline.
// Thread-safety: an Exchange belongs to the one thread that drives it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rbl/message.hpp"

namespace zlk::rbl {

using SteadyTime = std::chrono::steady_clock::time_point;

struct ServerAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// "host:port", "[v6]:port", a bare IPv6 address or a host; the port defaults to 53.
// A host that is not an address literal is resolved through the platform resolver, and
// fails with a time-out when no answer has come by `deadline`.
zlk::Result<ServerAddr> ResolveServer(const std::string& server, SteadyTime deadline);

class Exchange {
 public:
  Exchange(std::vector<uint8_t> query, const ServerAddr& server);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Sends the query over UDP; a failure ends the exchange with that error.
  void Start();
  bool Done() const { return state_ == State::Done; }
  int Fd() const { return fd_; }
  short Events() const;
  // Called when poll reported Fd() ready.
  void OnReady();
  // Ends an unfinished exchange with `err`.
  void Abort(Error err);

  // Once Done(): the reply, or the transport error.
  Packet& Reply() { return reply_; }
  const std::optional<Error>& Err() const { return err_; }
  bool UsedTCP() const { return usedTCP_; }

 private:
  enum class State { Idle, Udp, TcpConnect, TcpWrite, TcpRead, Done };
  void finish(Packet reply, std::optional<Error> err);
  void onUdp();
  void startTcp();
  void onTcp();
  uint16_t id() const;

  std::vector<uint8_t> query_;
  ServerAddr server_;
  State state_ = State::Idle;
  int fd_ = -1;
  bool usedTCP_ = false;
  std::vector<uint8_t> buf_;  // TCP: bytes to write, then bytes read
  size_t pos_ = 0;
  Packet reply_;
  std::optional<Error> err_;
};

// Drives the exchanges until each is done or the deadline passes (the rest then fail with
// a time-out). onDone(i) hears of each finished exchange in the order they finish and
// returns false to stop driving; unfinished ones are then left as they are.
void RunExchanges(std::span<Exchange* const> exchanges, SteadyTime deadline,
                  const std::function<bool(size_t)>& onDone);

}  // namespace zlk::rbl
