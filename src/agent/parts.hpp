// The real parts of an agent cycle behind the decision's interfaces (module/deps.hpp).
// The agent builds these once per cycle, next to the parts they wrap, and puts them into
// module::Context; tests that want a real part in a Context use the same classes.
// Thread-safety: as safe as the parts they wrap (all of them are safe from any thread).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "fleet/fleet.hpp"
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

// The password-spray counter, on the process clock. With a fleet that shares spray
// counts, each failure that adds to a password's tracked count is handed to the fleet's
// queue, and a mark of the fleet's count is taken into the counter when a login first
// meets it; neither waits on Redis.
class SprayCounterPart final : public module::PasswordSpray {
 public:
  // `fleet` (or none) outlives the part's use: the agent stops serving before it stops
  // the fleet.
  explicit SprayCounterPart(const config::SprayConfig& cfg, fleet::Fleet* fleet = nullptr)
      : counter_(policy::SpraySettings{cfg.Accounts, cfg.Window, cfg.LockTimeout}),
        fleet_(fleet != nullptr && fleet->SharesSpray() ? fleet : nullptr) {}
  Failure Failed(std::string_view pwid, std::string_view account, std::string_view ip) override {
    const uint64_t id = policy::ParsePasswordId(pwid);
    const int64_t now = UnixSeconds(CurrentClock().Now());
    takeFleetMark(id, now);
    auto o = counter_.Failed(id, account, ip, now);
    if (fleet_ != nullptr && o.sharedCount > 0) {
      fleet_->SprayFailed(id, std::span<const uint64_t>(o.shared.data(), static_cast<size_t>(o.sharedCount)));
    }
    return Failure{o.sprayed, o.newlyMarked, o.accounts, o.sources};
  }
  bool Sprayed(std::string_view pwid) override {
    const uint64_t id = policy::ParsePasswordId(pwid);
    const int64_t now = UnixSeconds(CurrentClock().Now());
    return counter_.Sprayed(id, now) || takeFleetMark(id, now);
  }
  size_t InForce() override { return counter_.InForce(UnixSeconds(CurrentClock().Now())); }

 private:
  // A mark of the fleet's count becomes a mark of the counter, so later logins with the
  // password find it in the counter's own table.
  bool takeFleetMark(uint64_t id, int64_t now) {
    if (fleet_ == nullptr) return false;
    const int64_t until = fleet_->SprayMarkedUntil(id, now);
    if (until == 0) return false;
    counter_.MarkShared(id, until, now);
    return true;
  }
  policy::SprayCounter counter_;
  fleet::Fleet* fleet_;
};

}  // namespace zlk::agent
