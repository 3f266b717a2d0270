#include "policy/spray.hpp"

#include <algorithm>
#include <functional>

namespace zlk::policy {

namespace {

// 64-bit FNV-1a: accounts and sources are kept as hashes, never as text. 0 stands for
// "none", so a text that hashes to it is moved off it.
uint64_t hashText(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h == 0 ? 1 : h;
}

}  // namespace

SprayCounter::SprayCounter(SpraySettings s) : s_(s), new_(kNewSets * 2), tracked_(kTracked) {
  trackedAt_.reserve(kTracked);
  marked_.reserve(kMarked + 1);
}

size_t SprayCounter::MemoryBound() {
  // The maps hold at most kTracked and kMarked + 1 entries: a node and a bucket each.
  constexpr size_t mapEntry = 2 * sizeof(void*) + 2 * sizeof(uint64_t) + sizeof(void*);
  return sizeof(SprayCounter) + kNewSets * 2 * sizeof(NewSlot) + kTracked * sizeof(Tracked) +
         (kTracked + kMarked + 1) * mapEntry;
}

int SprayCounter::note(std::array<Seen, kMaxAccounts>& set, uint64_t hash, int64_t now, int64_t window) {
  Seen* slot = nullptr;
  Seen* oldest = &set[0];
  int counting = 0;
  for (Seen& e : set) {
    if (e.hash == hash && e.hash != 0) slot = &e;
    if (e.at < oldest->at) oldest = &e;
  }
  if (slot == nullptr) slot = oldest;  // an empty or the oldest entry
  slot->hash = hash;
  slot->at = now;
  for (const Seen& e : set) {
    if (e.hash != 0 && e.at > now - window) ++counting;
  }
  return counting;
}

int SprayCounter::inWindow(const std::array<Seen, kMaxAccounts>& set, int64_t now) const {
  return static_cast<int>(std::count_if(
      set.begin(), set.end(), [&](const Seen& e) { return e.hash != 0 && e.at > now - s_.windowSeconds; }));
}

SprayCounter::Tracked* SprayCounter::promote(const NewSlot& first) {
  size_t at = used_;
  if (used_ < kTracked) {
    ++used_;
  } else {
    // Full: the entry with the fewest accounts in the window goes, the least recent of
    // equals. A sprayed password gains an account with nearly every failure, so it is
    // never the one with the fewest for long.
    // The count kept at each entry's last failure stands for its accounts (one not
    // touched for a whole window has none left), so the choice costs one pass of compares.
    const int64_t now = first.seen;
    auto count = [&](const Tracked& t) { return t.last > now - s_.windowSeconds ? t.counted : 0; };
    auto victim = std::min_element(tracked_.begin(), tracked_.end(), [&](const Tracked& a, const Tracked& b) {
      const int na = count(a), nb = count(b);
      return na != nb ? na < nb : a.last < b.last;
    });
    at = static_cast<size_t>(victim - tracked_.begin());
    trackedAt_.erase(victim->pwid);
  }
  Tracked& t = tracked_[at];
  t = Tracked{};
  t.pwid = first.pwid;
  t.accounts[0] = Seen{first.account, first.seen};
  if (first.source != 0) t.sources[0] = Seen{first.source, first.seen};
  t.last = first.seen;
  t.counted = 1;
  trackedAt_[first.pwid] = at;
  return &t;
}

void SprayCounter::mark(uint64_t pwid, int64_t until, int64_t now) {
  int64_t& end = marked_[pwid];
  end = std::max(end, until);
  if (marked_.size() <= kMarked) return;
  std::erase_if(marked_, [&](const auto& e) { return e.second < now; });
  while (marked_.size() > kMarked) {
    marked_.erase(std::min_element(marked_.begin(), marked_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
}

SprayCounter::Outcome SprayCounter::Failed(uint64_t pwid, std::string_view account, std::string_view source,
                                           int64_t now) {
  Outcome out;
  if (s_.accounts <= 0 || pwid == 0) return out;
  const uint64_t acct = hashText(account);
  const uint64_t src = source.empty() ? 0 : hashText(source);
  std::lock_guard lock(mu_);
  auto m = marked_.find(pwid);
  const bool was = m != marked_.end() && m->second >= now;

  Tracked* t = nullptr;
  if (auto it = trackedAt_.find(pwid); it != trackedAt_.end()) {
    t = &tracked_[it->second];
  } else {
    NewSlot* set = &new_[(pwid & (kNewSets - 1)) * 2];
    NewSlot* slot = set[0].pwid == pwid ? &set[0] : set[1].pwid == pwid ? &set[1] : nullptr;
    if (slot != nullptr && slot->seen > now - s_.windowSeconds && slot->account != acct) {
      // A second account: this password is worth following.
      const NewSlot first = *slot;
      *slot = NewSlot{};
      t = promote(first);
      out.shared[out.sharedCount++] = first.account;
    } else {
      if (slot == nullptr) slot = set[0].seen <= set[1].seen ? &set[0] : &set[1];
      *slot = NewSlot{pwid, acct, src, now};
    }
  }
  if (t != nullptr) {
    out.accounts = note(t->accounts, acct, now, s_.windowSeconds);
    out.sources = src == 0 ? inWindow(t->sources, now) : note(t->sources, src, now, s_.windowSeconds);
    t->last = now;
    t->counted = out.accounts;
    out.shared[out.sharedCount++] = acct;
    out.newlyMarked = !was && out.accounts >= s_.accounts;
  }
  if (was || out.newlyMarked) {
    mark(pwid, now + s_.lockSeconds, now);
    out.sprayed = true;
  }
  return out;
}

void SprayCounter::MarkShared(uint64_t pwid, int64_t until, int64_t now) {
  if (s_.accounts <= 0 || pwid == 0 || until < now) return;
  std::lock_guard lock(mu_);
  mark(pwid, until, now);
}

bool SprayCounter::Sprayed(uint64_t pwid, int64_t now) {
  if (s_.accounts <= 0 || pwid == 0) return false;
  std::lock_guard lock(mu_);
  auto m = marked_.find(pwid);
  return m != marked_.end() && m->second >= now;
}

size_t SprayCounter::InForce(int64_t now) {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(marked_.begin(), marked_.end(), [&](const auto& e) { return e.second >= now; }));
}

uint64_t ParsePasswordId(std::string_view hex) {
  if (hex.size() != 16) return 0;
  uint64_t v = 0;
  for (char c : hex) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return 0;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

}  // namespace zlk::policy
