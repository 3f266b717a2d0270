// Test doubles for the blocklist lookups: a scripted DNS server on a loopback port (UDP and
// TCP on the same port) that answers each query as the test says, and a reply builder.
// Thread-safety: the server runs its own thread; Queries() may be called from any thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zlk::rbl::testing {

struct DnsQuery {
  std::string name;  // lower case, with the final dot
  uint16_t qtype = 0;
  uint16_t id = 0;
  bool tcp = false;
  std::vector<uint8_t> wire;
};

struct ReplySpec {
  uint8_t rcode = 0;
  std::vector<std::string> answer;     // records in zone-file text, e.g. "x. 300 IN A 127.0.0.2"
  std::vector<std::string> authority;  // the same for the authority section
  bool tc = false;
  bool qr = true;
  std::optional<std::string> questionName;  // replaces the question's name
  std::optional<uint16_t> questionType;     // replaces the question's type
  std::optional<uint16_t> id;               // replaces the query's ID
};

// The reply to q as described by spec, in wire format.
std::vector<uint8_t> BuildReply(const DnsQuery& q, const ReplySpec& spec);

struct Action {
  std::optional<std::vector<uint8_t>> reply;  // nullopt: stay silent
  std::chrono::milliseconds delay{0};
};

class ScriptedDnsServer {
 public:
  using Script = std::function<Action(const DnsQuery&)>;
  explicit ScriptedDnsServer(Script script);
  ~ScriptedDnsServer();
  ScriptedDnsServer(const ScriptedDnsServer&) = delete;
  ScriptedDnsServer& operator=(const ScriptedDnsServer&) = delete;

  // "127.0.0.1:<port>"
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<DnsQuery> Queries();

 private:
  void serve();
  void serveTcp(int fd);
  Script script_;
  int udp_ = -1, tcp_ = -1, wake_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<DnsQuery> queries_;  // guarded by mu_
};

// A real nsd serving one zone on a free loopback port from a temporary directory,
// stopped by the destructor.
class NsdServer {
 public:
  // zone: the zone's origin (without final dot); zoneText: the zone file.
  NsdServer(const std::string& zone, const std::string& zoneText);
  ~NsdServer();
  NsdServer(const NsdServer&) = delete;
  NsdServer& operator=(const NsdServer&) = delete;

  bool Ready() const { return ready_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const;

 private:
  std::string dir_;
  uint16_t port_ = 0;
  int pid_ = -1;
  bool ready_ = false;
};

}  // namespace zlk::rbl::testing
