#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "rbl/ldns.hpp"
#include "rbl/test_dns_peer.hpp"

extern char** environ;

namespace zlk::rbl::testing {
namespace {

// A loopback port free for both UDP and TCP at this moment.
uint16_t freePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(udp);
    close(tcp);
    if (ok) return ntohs(a.sin_port);
  }
  return 0;
}

// True when a server on the port answers an SOA query for the zone within 100 ms.
bool answers(uint16_t port, const std::string& zone) {
  ldns_pkt* q =
      ldns_pkt_query_new(ldns_dname_new_frm_str(zone.c_str()), LDNS_RR_TYPE_SOA, LDNS_RR_CLASS_IN, 0);
  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_pkt2wire(&wire, q, &size);
  ldns_pkt_free(q);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && send(fd, wire, size, 0) > 0) {
    pollfd p{fd, POLLIN, 0};
    uint8_t buf[512];
    ok = poll(&p, 1, 100) == 1 && recv(fd, buf, sizeof buf, 0) > 0;
  }
  free(wire);
  close(fd);
  return ok;
}

}  // namespace

NsdServer::NsdServer(const std::string& zone, const std::string& zoneText) {
  char tmpl[] = "/tmp/zlk.nsd.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  std::ofstream(dir_ + "/zone") << zoneText;
  // A port taken by someone else between our probe and nsd's bind makes nsd exit: try again.
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
    port_ = freePort();
    std::ostringstream conf;
    conf << "server:\n"
         << "  ip-address: 127.0.0.1@" << port_ << "\n  port: " << port_ << "\n"
         << "  username: \"\"\n  chroot: \"\"\n  database: \"\"\n"
         << "  zonesdir: \"" << dir_ << "\"\n  pidfile: \"" << dir_ << "/nsd.pid\"\n"
         << "  xfrdfile: \"" << dir_ << "/xfrd.state\"\n  zonelistfile: \"" << dir_ << "/zone.list\"\n"
         << "  xfrdir: \"" << dir_ << "\"\n  logfile: \"" << dir_ << "/nsd.log\"\n"
         << "  verbosity: 1\n  server-count: 1\n  do-ip6: no\n"
         << "  rrl-ratelimit: 0\n  rrl-whitelist-ratelimit: 0\n"  // benchmarks ask fast from one address
         << "remote-control:\n  control-enable: no\n"
         << "zone:\n  name: " << zone << "\n  zonefile: \"" << dir_ << "/zone\"\n";
    std::ofstream(dir_ + "/nsd.conf") << conf.str();
    std::string confPath = dir_ + "/nsd.conf";
    char* argv[] = {const_cast<char*>("nsd"), const_cast<char*>("-d"), const_cast<char*>("-c"),
                    confPath.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "nsd", nullptr, nullptr, argv, environ) != 0) return;
    pid_ = pid;
    for (int i = 0; i < 250 && !ready_; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ready_ = answers(port_, zone);
      if (!ready_) usleep(20000);
    }
    if (!ready_ && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
}

NsdServer::~NsdServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string NsdServer::Log() const {
  std::ifstream in(dir_ + "/nsd.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace zlk::rbl::testing
