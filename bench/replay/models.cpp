/*
 * Plays logins against failures kept per account or per address. Each Play first asks the stored
 * state whether to refuse, and a refusal returns before the password counts, so a refused login
 * leaves no failure behind. Only then does the verdict on the password change the state. Logins
 * must come in time order, because old failures are dropped from the front of the deques.
 */
#include "models.hpp"

#include <algorithm>

namespace zlk::replay {

namespace {

constexpr int64_t kMs = 1000;

Verdict verified(const Login& login) {
  return login.correct ? Verdict::kSucceeded : Verdict::kFailed;
}

}  // namespace

Verdict FaillockModel::Play(const Login& login) {
  const int64_t now = login.atMs;
  Tally& t = accounts_[login.account];
  // preauth: the failures within the interval before the latest one.
  bool unlocked = false;
  if (!t.failures.empty()) {
    const int64_t latest = t.failures.back();
    int counted = 0;
    for (int64_t f : t.failures) counted += latest - f < s_.failInterval * kMs ? 1 : 0;
    if (counted >= s_.deny) {
      // With the default settings and failures at 0, 1 and 2 s, logins are refused up to and
      // including 602 s; at 603 s the account opens.
      if (latest + s_.unlockTime * kMs >= now) return Verdict::kRefused;
      unlocked = true;
    }
  }
  const Verdict v = verified(login);
  if (v == Verdict::kSucceeded) {
    t.failures.clear();
    return v;
  }
  // authfail: an unlock or the interval forgets the older failures.
  if (unlocked) t.failures.clear();
  while (!t.failures.empty() && t.failures.front() + s_.failInterval * kMs < now) t.failures.pop_front();
  t.failures.push_back(now);
  return v;
}

Verdict Fail2banModel::Play(const Login& login) {
  const int64_t now = login.atMs;
  Source& s = sources_[login.host];
  if (now < s.bannedUntil) return Verdict::kRefused;
  const Verdict v = verified(login);
  if (v == Verdict::kFailed) {
    while (!s.failures.empty() && s.failures.front() <= now - s_.findTime * kMs) s.failures.pop_front();
    s.failures.push_back(now);
    if (static_cast<int>(s.failures.size()) >= s_.maxRetry) {
      s.bannedUntil = now + s_.banTime * kMs;
      s.failures.clear();
    }
  }
  return v;
}

Verdict PenaltyModel::Play(const Login& login) {
  const int64_t now = login.atMs;
  auto it = sources_.find(login.host);
  if (it != sources_.end() && it->second.expiry < now) {
    sources_.erase(it);
    it = sources_.end();
  }
  if (it != sources_.end() && it->second.active) return Verdict::kRefused;
  const Verdict v = verified(login);
  if (v == Verdict::kFailed) {
    if (it == sources_.end()) {
      sources_[login.host] = Penalty{now + s_.authFail * kMs, s_.authFail > s_.min};
    } else {
      Penalty& p = it->second;
      p.expiry = std::min(p.expiry + s_.authFail * kMs, now + s_.max * kMs);
      // With the default settings, failures at 0, 1, 2 and 3 s move the expiry to 20 s, 17 s ahead
      // and more than 15, so the next login is refused.
      if (p.expiry - now > s_.min * kMs) p.active = true;
    }
  }
  return v;
}

}  // namespace zlk::replay
