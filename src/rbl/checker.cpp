#include "rbl/checker.hpp"

#include <algorithm>
#include <system_error>

#include "base/fault.hpp"
#include "base/strings.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "rbl/lookup.hpp"
#include "rbl/lookup_error.hpp"

namespace zlk::rbl {
namespace {

constexpr Duration kDefaultCacheTimeout = std::chrono::seconds(60);

bool notListedAnswer(const std::optional<Error>& err) {
  return !err || EndsWith(err->Message(), kNoSuchHost);
}

// Asks the name server and counts the answer.
CheckOutcome lookUp(const RBLConfig& cfg, const std::string& ip) {
  CheckOutcome o = checkRBLWithTTL(cfg.ResolverAddr, cfg.RBLServers, ip, cfg.RequestTimeout);
  metrics::AgentMetrics& m = metrics::Agent();
  if (o.listed) {
    m.dnsListed.Inc();
  } else if (notListedAnswer(o.err)) {
    m.dnsNotListed.Inc();
  } else {
    const LookupError* le = o.err->As<LookupError>();
    (le != nullptr && le->timeout ? m.dnsTimeout : m.dnsError).Inc();
  }
  if (o.err && !notListedAnswer(o.err)) m.blocklistHealth.Failed(o.err->Message());
  return o;
}

}  // namespace

std::unique_ptr<Checker> NewRBL(RBLConfig cfg, Clock& clock) {
  if (cfg.CacheSize > 0 && cfg.CacheInRBLTimeout > Duration::zero()) {
    for (Duration* d : {&cfg.CacheNotInRBLTimeout, &cfg.CacheErrorTimeout, &cfg.CacheMinTimeout}) {
      if (*d <= Duration::zero()) *d = kDefaultCacheTimeout;
    }
  }
  return std::make_unique<Checker>(std::move(cfg), clock);
}

Checker::Checker(RBLConfig cfg, Clock& clock)
    : cfg_(std::move(cfg)), clock_(clock), pool_(net::WorkerPool::Options{.maxWorkers = kRefreshWorkers}) {
  if (cfg_.CacheSize > 0 && cfg_.CacheInRBLTimeout > Duration::zero()) {
    cache_ = std::make_unique<Cache>(static_cast<size_t>(cfg_.CacheSize), clock_);
  }
}

Checker::~Checker() {
  pool_.Shutdown();
}

CheckResult Checker::Check(const std::string& ip) {
  if (!cache_) {
    CheckOutcome o = lookUp(cfg_, ip);
    return CheckResult{o.listed, std::move(o.err)};
  }
  bool loaded = false;
  auto got = cache_->GetOrLoad(ip, [&]() -> zlk::Result<Cache::Loaded> {
    loaded = true;
    auto e = fetch(ip);
    return Cache::Loaded{e, e->staleUntil};
  });
  if (!got) return CheckResult{false, got.error()};
  // Answered without a lookup of its own (one that waited for a concurrent lookup of the
  // same IP counts here too).
  if (!loaded) metrics::Agent().dnsCacheHits.Inc();
  const std::shared_ptr<rblEntry>& e = *got;

  if (clock_.Now() > e->freshUntil) {
    bool expected = false;
    if (e->refreshing.compare_exchange_strong(expected, true)) startRefresh(ip, e);
  }
  if (!e->err) return CheckResult{e->listed, std::nullopt};
  // A failed check is reported once; later requests served by this entry see "not listed".
  if (!e->errOnce.exchange(true)) return CheckResult{false, e->err};
  return CheckResult{false, std::nullopt};
}

std::string Checker::CachedText(const std::string& ip) {
  if (!cache_) return "no cache: every check asks the name server";
  auto got = cache_->Peek(ip);
  if (!got) return "not in the cache";
  const rblEntry& e = **got;
  std::string verdict = e.err      ? "lookup failed (" + e.err->Message() + ")"
                        : e.listed ? "listed in " + e.zone
                                   : "not listed";
  return "cached: " + verdict + ", fresh until " + std::to_string(UnixSeconds(e.freshUntil)) +
         ", kept until " + std::to_string(UnixSeconds(e.staleUntil));
}

std::shared_ptr<rblEntry> Checker::fetch(const std::string& ip) {
  CheckOutcome o = lookUp(cfg_, ip);
  auto e = std::make_shared<rblEntry>();
  // A TTL-derived fresh time stays within [CacheMinTimeout, CacheInRBLTimeout]; when the
  // minimum exceeds the maximum, the maximum wins.
  auto clamp = [&](std::chrono::seconds ttl) {
    return std::min(cfg_.CacheInRBLTimeout, std::max<Duration>(ttl, cfg_.CacheMinTimeout));
  };
  Duration fresh;
  if (o.listed) {
    e->listed = true;
    e->zone = o.zone;
    fresh = clamp(o.ttl);
  } else if (notListedAnswer(o.err)) {
    fresh = o.ttl > std::chrono::seconds(0) ? clamp(o.ttl) : cfg_.CacheNotInRBLTimeout;
  } else {
    e->err = o.err;
    fresh = cfg_.CacheErrorTimeout;
  }
  e->freshUntil = clock_.Now() + fresh;
  e->staleUntil = e->freshUntil + cfg_.CacheStaleTimeout;
  return e;
}

void Checker::refresh(const std::string& ip, const std::shared_ptr<rblEntry>& served) {
  std::shared_ptr<rblEntry> next = fetch(ip);
  if (next->err) {
    if (cfg_.OnRefreshError) cfg_.OnRefreshError(*next->err);
    if (!served->err) {
      // Keep the good verdict a little longer, but never past the served entry's end.
      auto kept = std::make_shared<rblEntry>();
      kept->listed = served->listed;
      kept->zone = served->zone;
      kept->freshUntil = clock_.Now() + cfg_.CacheErrorTimeout;
      kept->staleUntil = served->staleUntil;
      next = std::move(kept);
    } else {
      next->errOnce = true;  // already reported through OnRefreshError
    }
  }
  if (clock_.Now() < served->staleUntil) cache_->Set(ip, next, next->staleUntil);
}

void Checker::startRefresh(const std::string& ip, std::shared_ptr<rblEntry> served) {
  refreshes_.Add();
  auto st = pool_.Run([this, ip, served] {
    RunCaptured([&] { refresh(ip, served); });
    refreshes_.Done();
  });
  if (!st) {
    // No thread to spare now: serve the stale entry and let a later request try again.
    refreshes_.Done();
    served->refreshing = false;
    if (st.error().Is(ErrorCode::kBusy)) return;  // the bound at work, not a failure
    // The system's own words when a thread could not be had, as this line always gave them.
    const int err = st.error().Errno();
    log::Error("RBL cache refresh not started: {}",
               err != 0 ? std::system_category().message(err) : st.error().Message());
  }
}

void Checker::WaitForRefreshes() {
  refreshes_.Wait();
}

}  // namespace zlk::rbl
