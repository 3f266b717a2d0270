// A bounded cache with the adaptive replacement policy (ARC, Megiddo and Modha): recent
// (T1) and frequent (T2) entries, with ghost lists of recently evicted keys (B1, B2) that
// steer the split between the two. Each entry has its own expiry; an expired entry counts
// as absent. GetOrLoad is load-through: concurrent misses on one key share a single load.
// Thread-safety: every operation is safe from any thread; one mutex (mu_) guards all state
// and is never held while a loader runs.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace zlk::rbl {

template <class V>
class ArcCache {
 public:
  // What a loader gives: the value and the moment it expires.
  struct Loaded {
    V value;
    TimePoint expireAt;
  };
  using Loader = std::function<zlk::Result<Loaded>()>;

  ArcCache(size_t capacity, Clock& clock) : cap_(std::max<size_t>(capacity, 1)), clock_(clock) {}

  // The live value of key; on a miss runs `load` (once for all concurrent callers of that
  // key), stores its value unless already expired, and gives every caller its outcome.
  zlk::Result<V> GetOrLoad(const std::string& key, const Loader& load) {
    std::unique_lock lock(mu_);
    if (auto v = getLocked(key)) return std::move(*v);
    if (auto it = flights_.find(key); it != flights_.end()) {
      std::shared_ptr<Flight> f = it->second;
      ++f->waiters;
      f->cv.wait(lock, [&] { return f->result.has_value(); });
      return *f->result;
    }
    auto f = std::make_shared<Flight>();
    flights_.emplace(key, f);
    lock.unlock();
    zlk::Result<Loaded> loaded = load();
    lock.lock();
    if (loaded) {
      setLocked(key, loaded->value, loaded->expireAt);
      f->result.emplace(loaded->value);
    } else {
      f->result.emplace(std::unexpected(loaded.error()));
    }
    flights_.erase(key);
    f->cv.notify_all();
    return *f->result;
  }

  std::optional<V> Get(const std::string& key) {
    std::lock_guard lock(mu_);
    return getLocked(key);
  }

  // The live value of `key`, leaving the cache as it is (no promotion, no eviction).
  std::optional<V> Peek(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end() || it->second.part == B1 || it->second.part == B2) return std::nullopt;
    if (clock_.Now() >= it->second.it->expireAt) return std::nullopt;
    return it->second.it->value;
  }

  void Set(const std::string& key, V value, TimePoint expireAt) {
    std::lock_guard lock(mu_);
    setLocked(key, std::move(value), expireAt);
  }

  // Entries held (expired ones included until they are touched or evicted).
  size_t Len() {
    std::lock_guard lock(mu_);
    return lists_[T1].size() + lists_[T2].size();
  }

  // Callers waiting for the load of key in progress.
  int WaitingForTest(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = flights_.find(key);
    return it == flights_.end() ? 0 : it->second->waiters;
  }

  struct Sizes {
    size_t t1, t2, b1, b2, p;
  };
  Sizes SizesForTest() {
    std::lock_guard lock(mu_);
    return {lists_[T1].size(), lists_[T2].size(), lists_[B1].size(), lists_[B2].size(), p_};
  }

 private:
  enum Part { T1, T2, B1, B2 };
  struct Node {
    std::string key;
    std::optional<V> value;  // empty in the ghost lists
    TimePoint expireAt;
  };
  using List = std::list<Node>;
  struct Slot {
    Part part;
    typename List::iterator it;
  };
  struct Flight {
    std::condition_variable cv;
    std::optional<zlk::Result<V>> result;  // set once the load is over
    int waiters = 0;
  };

  std::optional<V> getLocked(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end() || it->second.part == B1 || it->second.part == B2) return std::nullopt;
    Slot& s = it->second;
    if (clock_.Now() >= s.it->expireAt) {
      lists_[s.part].erase(s.it);
      index_.erase(it);
      return std::nullopt;
    }
    move(s, T2);  // a second use makes the entry frequent
    return s.it->value;
  }

  void setLocked(const std::string& key, V value, TimePoint expireAt) {
    if (clock_.Now() >= expireAt) return;
    auto it = index_.find(key);
    if (it != index_.end()) {
      Slot& s = it->second;
      if (s.part == B1) {
        p_ = std::min(cap_, p_ + std::max<size_t>(lists_[B2].size() / lists_[B1].size(), 1));
        replace(false);
      } else if (s.part == B2) {
        p_ -= std::min(p_, std::max<size_t>(lists_[B1].size() / lists_[B2].size(), 1));
        replace(true);
      }
      s.it->value = std::move(value);
      s.it->expireAt = expireAt;
      move(s, T2);
      return;
    }
    size_t l1 = lists_[T1].size() + lists_[B1].size();
    size_t total = l1 + lists_[T2].size() + lists_[B2].size();
    if (l1 >= cap_) {
      if (lists_[T1].size() < cap_) {
        dropLast(B1);
        replace(false);
      } else {
        dropLast(T1);
      }
    } else if (total >= cap_) {
      if (total >= 2 * cap_) dropLast(B2);
      replace(false);
    }
    lists_[T1].push_front(Node{key, std::move(value), expireAt});
    index_[key] = Slot{T1, lists_[T1].begin()};
  }

  // Makes room for one entry when the cache is full: the LRU entry of T1 or T2 becomes
  // a ghost, as the target size p_ of T1 says.
  void replace(bool keyInB2) {
    if (lists_[T1].size() + lists_[T2].size() < cap_) return;
    size_t t1 = lists_[T1].size();
    bool fromT1 = t1 > 0 && ((keyInB2 && t1 == p_) || t1 > p_ || lists_[T2].empty());
    Part from = fromT1 ? T1 : T2;
    Slot& s = index_.at(lists_[from].back().key);
    s.it->value.reset();
    move(s, fromT1 ? B1 : B2);
  }

  void move(Slot& s, Part to) {
    lists_[to].splice(lists_[to].begin(), lists_[s.part], s.it);
    s.part = to;
  }

  void dropLast(Part part) {
    if (lists_[part].empty()) return;
    index_.erase(lists_[part].back().key);
    lists_[part].pop_back();
  }

  const size_t cap_;
  Clock& clock_;
  std::mutex mu_;
  List lists_[4];                                                     // guarded by mu_
  std::unordered_map<std::string, Slot> index_;                       // guarded by mu_
  size_t p_ = 0;                                                      // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;  // guarded by mu_
};

}  // namespace zlk::rbl
