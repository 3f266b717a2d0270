// The agent's own decision as a login policy: module::ProcessModuleRequest over the real
// parts the agent wires behind it (agent/parts.hpp): the lockout store on LevelDB in a
// temporary directory, the account and account/IP whitelists attached to it, the IP-list
// client asking a loopback service that lists nobody, and ToIP for the request's host.
// The clock is a FakeClock installed as the process-wide clock and moved to each login's
// time, so a day of logins takes seconds. Blocklist checks and statistics are off: the
// host is otherwise quiet.
// Thread-safety: one thread plays the logins; only one AgentPolicy may live at a time
// (it installs the process-wide clock).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/parts.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "iplist_stub.hpp"
#include "login.hpp"
#include "module/deps.hpp"
#include "module/request.hpp"
#include "store/database.hpp"
#include "testing/fake_clock.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::replay {

// Midnight UTC of the replayed day (2027-01-01); logins before it are the day before.
inline constexpr int64_t kDayStartUnix = 1798761600;

class AgentPolicy final : public Policy {
 public:
  // The agent configured by `ini` (the text of a zlk.ini). The replay's own store
  // directory, whitelist files, shared key and peers replace whatever the text says of
  // them, and blocklist checks and statistics are turned off; every other key is read
  // as the agent reads it.
  // `pwidAtCheck`: the password's identifier comes with "check" too, as from the FTP
  // relay and PAM lines that collect the password (get_password); else only with
  // "failed", as from a PAM line after the password module.
  static Result<std::unique_ptr<AgentPolicy>> FromIni(std::string_view ini, bool pwidAtCheck = true);
  ~AgentPolicy() override;

  Verdict Play(const Login& login) override;

  const config::Config& Cfg() const { return *cfg_; }
  // Requests decided ("check", "failed", "success"), the CPU time this thread spent
  // deciding them, and "check" answers that were neither OK nor a refusal.
  uint64_t Requests() const { return requests_; }
  std::chrono::nanoseconds DecisionCpu() const { return cpu_; }
  uint64_t Failures() const { return failures_; }

 private:
  AgentPolicy();
  Status open(std::string_view ini);
  std::optional<std::string> decide(const module::Request& req);
  // The request the PAM module sends for `login`: whatever else a module comes to send
  // (derived from the account or the password text, say) is filled in here.
  module::Request request(std::string type, const Login& login);

  testing::TempDir dir_;
  FakeClock clock_;
  ScopedClock scopedClock_{clock_};
  IPListStub iplist_;
  std::shared_ptr<const config::Config> cfg_;
  std::unique_ptr<store::Database> db_;
  std::unique_ptr<agent::DatabaseLockStore> lockStore_;
  std::unique_ptr<agent::ZidoIPList> zido_;
  std::unique_ptr<module::StatSink> stats_;
  std::unique_ptr<agent::SprayCounterPart> spray_;
  bool pwidAtCheck_ = true;
  module::Context ctx_;
  uint32_t requestId_ = 0;
  uint64_t requests_ = 0;
  uint64_t failures_ = 0;
  std::chrono::nanoseconds cpu_{0};
};

}  // namespace zlk::replay
