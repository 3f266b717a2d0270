#include "fleet/fleet.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "log/log.hpp"
#include "metrics/metrics.hpp"

namespace zlk::fleet {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstBackoff = 250ms;
constexpr auto kMaxBackoff = 30s;
constexpr auto kWarnEvery = 60s;

std::string ownHostName() {
  char buf[256] = {};
  // The last byte is held back and stays zero, so the name is terminated even if it was cut to
  // fit.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  return buf;
}

// Names this agent run in its messages, so the subscriber can leave its own locks out
// even when two agents share one host name (as in tests).
std::string newInstance() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

// hiredis writes with write(), which raises SIGPIPE on a socket that Redis closed; with
// the signal blocked in the fleet's own threads the write fails with EPIPE instead, and
// nothing else in the process is changed.
void blockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

LocalRules LocalRulesOf(const config::Config& cfg) {
  // An escalated lock lasts up to the escalation's longest; account locks never escalate.
  auto longest = [&cfg](const config::LockConfig& rule) -> int64_t {
    if (!rule.IsEnabled()) return 0;
    return cfg.Escalation.IsEnabled() ? std::max(rule.Timeout, cfg.Escalation.MaxSeconds) : rule.Timeout;
  };
  LocalRules r{longest(cfg.IPLock), cfg.UserLock.IsEnabled() ? cfg.UserLock.Timeout : 0,
               longest(cfg.NetLock.LockConfig)};
  if (cfg.Spray.IsEnabled()) {
    r.sprayAccounts = cfg.Spray.Accounts;
    r.sprayWindowSeconds = cfg.Spray.Window;
    r.sprayLockSeconds = cfg.Spray.LockTimeout;
  }
  return r;
}

Fleet::Fleet(config::FleetConfig cfg, LocalRules rules, FleetOptions options)
    : cfg_(std::move(cfg)),
      rules_(rules),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : CurrentClock()),
      instance_(newInstance()),
      hostName_(options_.hostName.empty() ? ownHostName() : options_.hostName),
      table_(options_.tableBytes),
      names_(!cfg_.SprayKey.empty() && rules_.sprayAccounts > 0 && rules_.sprayWindowSeconds > 0 &&
                     rules_.sprayLockSeconds > 0
                 ? std::optional<SprayNames>(std::in_place, cfg_.SprayKey, cfg_.Name)
                 : std::nullopt) {}

Fleet::~Fleet() {
  Stop();
}

int64_t Fleet::now() const {
  return UnixSeconds(clock_.Now());
}

bool Fleet::shares(store::LockKind kind) const {
  // fleet_share = ip covers the network rule's locks too: both are locks of addresses.
  return kind == store::LockKind::kAccount ? cfg_.ShareAccount : cfg_.ShareIP;
}

int64_t Fleet::ruleSeconds(store::LockKind kind) const {
  switch (kind) {
    case store::LockKind::kIP: return std::max<int64_t>(0, rules_.ipLockSeconds);
    case store::LockKind::kNet: return std::max<int64_t>(0, rules_.netLockSeconds);
    case store::LockKind::kAccount: break;
  }
  return std::max<int64_t>(0, rules_.accountLockSeconds);
}

void Fleet::countOversized(const Error& err) {
  if (!IsOversized(err)) return;
  counters_.oversized.fetch_add(1, std::memory_order_relaxed);
  metrics::Agent().fleetOversized.Inc();
}

Status Fleet::Start() {
  wakeFd_ = OwnedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd_.Valid()) return Fail(Error::Wrap("fleet eventfd", Error::FromErrno(errno)));
  publisher_ = std::thread([this] {
    blockSigpipe();
    publishLoop();
  });
  subscriber_ = std::thread([this] {
    blockSigpipe();
    subscribeLoop();
  });
  if (SharesSpray()) {
    sprayer_ = std::thread([this] {
      blockSigpipe();
      sprayLoop();
    });
  }
  log::Info("fleet: sharing {}{}{} locks{} through redis {} as {}", cfg_.ShareIP ? "ip" : "",
            cfg_.ShareIP && cfg_.ShareAccount ? " and " : "", cfg_.ShareAccount ? "account" : "",
            SharesSpray() ? " and spray counts" : "", cfg_.Redis, cfg_.Name);
  return Ok();
}

void Fleet::Stop() {
  {
    std::lock_guard lock(queueMu_);
    if (stopping_) return;
    stopping_ = true;
  }
  queueCv_.notify_all();
  stop_.Stop();
  {
    // Taken so that the sprayer is either waiting (and woken) or sees the stop.
    std::lock_guard lock(sprayQueueMu_);
  }
  sprayCv_.notify_all();
  if (wakeFd_.Valid()) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_.Get(), &one, sizeof one);
  }
  if (publisher_.joinable()) publisher_.join();
  if (subscriber_.joinable()) subscriber_.join();
  if (sprayer_.joinable()) sprayer_.join();
  if (wakeFd_.Valid()) {
    log::With("published", counters_.published.load())
        .With("dropped", counters_.dropped.load())
        .With("received", counters_.received.load())
        .With("hits", table_.Hits())
        .With("spray_sent", counters_.spraySent.load())
        .With("spray_dropped", counters_.sprayDropped.load())
        .Info("fleet: stopped");
  }
}

void Fleet::enqueue(LockMessage m) {
  {
    std::lock_guard lock(queueMu_);
    if (stopping_) return;
    if (queue_.size() >= options_.queueCapacity) {
      counters_.dropped.fetch_add(1, std::memory_order_relaxed);
      metrics::Agent().fleetDropped.Inc();
      return;
    }
    queue_.push_back(std::move(m));
  }
  queueCv_.notify_one();
}

void Fleet::LockStarted(store::LockKind kind, std::string_view subject, int64_t lockEnd) {
  if (!shares(kind)) return;
  enqueue(LockMessage{kind, std::string(subject), lockEnd, hostName_, instance_,
                      kind == store::LockKind::kIP    ? "IP_LOCK"
                      : kind == store::LockKind::kNet ? "NET_LOCK"
                                                      : "USER_LOCK",
                      now(), false});
}

std::optional<LockTable::Entry> Fleet::Unlock(store::LockKind kind, std::string_view subject) {
  if (!shares(kind)) return std::nullopt;
  const int64_t t = now();
  // Kept out here for as long as a lock started by now may last here.
  auto was = table_.End(kind, subject, t, t + ruleSeconds(kind), t);
  enqueue(LockMessage{kind, std::string(subject), t, hostName_, instance_, "UNLOCK", t, true});
  return was;
}

void Fleet::warn(std::string_view what, const Error& err) {
  metrics::Agent().fleetHealth.Failed(fmt::format("{}: {}", what, err.Message()));
  std::lock_guard lock(warnMu_);
  const TimePoint t = clock_.Now();
  // A default lastWarn_ means nothing was logged yet, so the first failure goes out. With failures
  // at 0, 1, 3 and 60 seconds, the first and last are logged, the last with suppressed=2. Health
  // above is updated even when the log line is held back.
  if (lastWarn_ != TimePoint{} && t - lastWarn_ < kWarnEvery) {
    ++suppressed_;
    return;
  }
  lastWarn_ = t;
  log::WithError(err).With("suppressed", suppressed_).Warning("fleet: {}: {}", what, err);
  suppressed_ = 0;
}

// Waits first and doubles afterwards: 250 ms, 500 ms, 1 s and so on to 16 s, then 30 s from there
// on. Callers take false as the sign to end their loop.
bool Fleet::backOff(std::chrono::milliseconds& delay) {
  const bool slept = clock_.SleepFor(delay, &stop_);
  delay = std::min<std::chrono::milliseconds>(delay * 2, kMaxBackoff);
  return slept;
}

Status Fleet::publish(RedisConn& conn, const LockMessage& m) {
  const std::string key = LockKey(cfg_.Name, m.kind, m.subject);
  const std::string value = Seal(m, cfg_.Key, cfg_.Name);
  const std::string channel = Channel(cfg_.Name);
  if (m.unlock) {
    // The unlock takes the lock's place in its key for the rest of the lock's time (XX:
    // only where a key is; KEEPTTL: its expiry stays), so a host that loads the keys
    // later learns of the unlock instead of the lock.
    if (auto st = conn.Append({"SET", key, value, "XX", "KEEPTTL"}); !st) return st;
  } else {
    // What is left of the lock, to the millisecond: it is in force through its last second.
    const int64_t px = (m.end + 1) * 1000 - UnixMillis(clock_.Now());
    if (px <= 0) return Ok();
    if (auto st = conn.Append({"SET", key, value, "PX", std::to_string(px)}); !st) return st;
  }
  if (auto st = conn.Append({"PUBLISH", channel, value}); !st) return st;
  for (int i = 0; i < 2; ++i) {
    auto r = conn.Read(options_.ioTimeout);
    if (!r) return Fail(r.error());
    if (auto err = ReplyError(**r)) {
      // A server without KEEPTTL (before Redis 6.0) refuses the unlock's SET on every try:
      // the message still went out, and sending it again would hold up every lock behind it.
      if (m.unlock && i == 0) {
        warn("publish: unlock not written to the lock's key", *err);
        continue;
      }
      return Fail(*err);
    }
  }
  return Ok();
}

void Fleet::publishLoop() {
  std::unique_ptr<RedisConn> conn;
  std::chrono::milliseconds delay = kFirstBackoff;
  for (;;) {
    LockMessage m;
    {
      std::unique_lock lock(queueMu_);
      queueCv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      m = queue_.front();
    }
    if (!conn) {
      auto dialed = RedisConn::Dial(cfg_, options_.ioTimeout, wakeFd_.Get());
      if (!dialed) {
        warn("publish: connect", dialed.error());
        if (!backOff(delay)) return;
        continue;
      }
      conn = std::move(*dialed);
      delay = kFirstBackoff;
    }
    if (auto st = publish(*conn, m); !st) {
      // The lock stays first in the queue and is sent again on a new connection.
      conn.reset();
      countOversized(st.error());
      if (stop_.Stopped()) return;
      warn("publish", st.error());
      if (!backOff(delay)) return;
      continue;
    }
    counters_.published.fetch_add(1, std::memory_order_relaxed);
    metrics::Agent().fleetPublished.Inc();
    std::lock_guard lock(queueMu_);
    queue_.pop_front();
  }
}

}  // namespace zlk::fleet
