// The real parts of an agent cycle behind the decision's interfaces (module/deps.hpp).
// The agent builds these once per cycle, next to the parts they wrap, and puts them into
// module::Context; tests that want a real part in a Context use the same classes.
// Thread-safety: as safe as the parts they wrap (all of them are safe from any thread).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "iplist/query.hpp"
#include "module/deps.hpp"
#include "policy/spray.hpp"
#include "rbl/checker.hpp"
#include "rbl/counters.hpp"
#include "stats/statistics.hpp"
#include "store/database.hpp"

namespace zlk::agent {

// The lockout database.
class DatabaseLockStore final : public module::LockStore {
 public:
  explicit DatabaseLockStore(store::Database& db) : db_(db) {}
  Result<store::LockStatus> CheckLock(std::string_view ip, std::string_view account) override {
    return db_.CheckLock(ip, account);
  }
  Result<store::LockStatus> CheckLockTraced(std::string_view ip, std::string_view account,
                                            Trace& trace) override {
    return db_.CheckLock(ip, account, &trace);
  }
  Status WriteAttempts(std::string_view ip, std::string_view account, std::string_view attempt) override {
    return db_.WriteAttempts(ip, account, attempt);
  }
  Status RemoveSuccess(std::string_view ip, std::string_view account) override {
    return db_.RemoveSuccess(ip, account);
  }
  Result<bool> Familiar(std::string_view ip, std::string_view account) override {
    return db_.Familiar(ip, account);
  }
  Result<bool> LockIP(std::string_view ip, std::string_view rule, int64_t atLeast) override {
    return db_.LockIP(ip, rule, atLeast);
  }

 private:
  store::Database& db_;
};

// The host product's IP-list service ("zido").
class ZidoIPList final : public module::IPList {
 public:
  explicit ZidoIPList(iplist::QueryOptions options = {}) : options_(std::move(options)) {}
  Result<bool> Query(std::string_view ip) override { return iplist::Query(ip, options_); }

 private:
  const iplist::QueryOptions options_;
};

// The blocklist checker and the agent's blocklist counters.
class RBLBlocklist final : public module::Blocklist {
 public:
  RBLBlocklist(rbl::RBL& checker, rbl::RBLStats& counters) : checker_(checker), counters_(counters) {}
  Verdict Check(std::string_view ip) override {
    auto r = checker_.Check(std::string(ip));
    return Verdict{r.listed, std::move(r.err)};
  }
  void CountResult(const std::optional<Error>& err) override { counters_.countRBLResult(err); }
  std::string CachedText(std::string_view ip) override { return checker_.CachedText(std::string(ip)); }

 private:
  rbl::RBL& checker_;
  rbl::RBLStats& counters_;
};

// The statistics batches.
class StatisticsSink final : public module::StatSink {
 public:
  explicit StatisticsSink(stats::Statistics& s) : stats_(s) {}
  void WriteStat(bool success, std::string_view source, std::string_view ip, std::string_view account,
                 std::string_view detail) override {
    stats_.WriteStat(success, source, ip, account, detail);
  }

 private:
  stats::Statistics& stats_;
};

// The password-spray counter, on the process clock.
class SprayCounterPart final : public module::PasswordSpray {
 public:
  explicit SprayCounterPart(const config::SprayConfig& cfg)
      : counter_(policy::SpraySettings{cfg.Accounts, cfg.Window, cfg.LockTimeout}) {}
  Failure Failed(std::string_view pwid, std::string_view account, std::string_view ip) override {
    auto o = counter_.Failed(policy::ParsePasswordId(pwid), account, ip, UnixSeconds(CurrentClock().Now()));
    return Failure{o.sprayed, o.newlyMarked, o.accounts, o.sources};
  }
  bool Sprayed(std::string_view pwid) override {
    return counter_.Sprayed(policy::ParsePasswordId(pwid), UnixSeconds(CurrentClock().Now()));
  }
  size_t InForce() override { return counter_.InForce(UnixSeconds(CurrentClock().Now())); }

 private:
  policy::SprayCounter counter_;
};

}  // namespace zlk::agent
