#include "fleet/lock_table.hpp"

#include <mutex>

namespace zlk::fleet {

bool LockTable::Locked(store::LockKind kind, std::string_view subject, int64_t now) {
  std::shared_lock lock(mu_);
  const Map& map = mapOf(kind);
  auto it = map.find(subject);
  if (it == map.end() || it->second.end < now) return false;
  hits_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::optional<LockTable::Entry> LockTable::Find(store::LockKind kind, std::string_view subject, int64_t now) {
  std::shared_lock lock(mu_);
  const Map& map = mapOf(kind);
  auto it = map.find(subject);
  if (it == map.end() || it->second.end < now) return std::nullopt;
  return it->second;
}

LockTable::PutResult LockTable::Put(const LockMessage& m, int64_t now) {
  if (m.end < now) return PutResult::kEnded;
  std::unique_lock lock(mu_);
  Map& map = mapOf(m.kind);
  if (auto it = map.find(std::string_view(m.subject)); it != map.end()) {
    if (it->second.end >= m.end) return PutResult::kKept;
    it->second = Entry{m.end, m.origin, m.reason};
    return PutResult::kUpdated;
  }
  if (ip_.size() + net_.size() + account_.size() >= capacity_) {
    // A full sweep is a pass over every entry; once a second bounds what a flood of new
    // locks can make the writer spend while the table stays full.
    if (now == lastFullSweep_) return PutResult::kFull;
    lastFullSweep_ = now;
    sweepLocked(now);
    if (ip_.size() + net_.size() + account_.size() >= capacity_) return PutResult::kFull;
  }
  map.emplace(m.subject, Entry{m.end, m.origin, m.reason});
  return PutResult::kAdded;
}

size_t LockTable::sweepLocked(int64_t now) {
  auto ended = [now](const auto& kv) { return kv.second.end < now; };
  return std::erase_if(ip_, ended) + std::erase_if(net_, ended) + std::erase_if(account_, ended);
}

size_t LockTable::Sweep(int64_t now) {
  std::unique_lock lock(mu_);
  return sweepLocked(now);
}

bool LockTable::Remove(store::LockKind kind, std::string_view subject) {
  std::unique_lock lock(mu_);
  Map& map = mapOf(kind);
  auto it = map.find(subject);
  if (it == map.end()) return false;
  map.erase(it);
  return true;
}

std::vector<LockTable::Listed> LockTable::InForce(int64_t now) {
  std::vector<Listed> out;
  std::shared_lock lock(mu_);
  for (store::LockKind kind : {store::LockKind::kAccount, store::LockKind::kIP, store::LockKind::kNet}) {
    for (const auto& [subject, entry] : mapOf(kind)) {
      if (entry.end >= now) out.push_back(Listed{kind, subject, entry});
    }
  }
  return out;
}

size_t LockTable::Size() {
  std::shared_lock lock(mu_);
  return ip_.size() + net_.size() + account_.size();
}

}  // namespace zlk::fleet
