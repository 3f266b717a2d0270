// Small concurrency tools shared by the subsystems.
// Thread-safety: every operation of every class here is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace zlk {

// Counts running tasks; Wait blocks until the count is back at zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  // Wait, for at most `limit` of real (monotonic) time; true when the count reached zero.
  bool WaitFor(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_ <= 0; });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

// A queue without buffer: Send returns only once a receiver has taken the item (true),
// or once the queue is closed (false, item not delivered).
template <class T>
class HandoffQueue {
 public:
  bool Send(T item) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !slot_; });
    if (closed_) return false;
    slot_.emplace(std::move(item));
    uint64_t ticket = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return true;
    slot_.reset();  // closed before anyone took it
    return false;
  }

  // Blocks until an item arrives (returned) or the queue is closed (nullopt).
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || slot_; });
    return takeLocked();
  }

  // Like Receive, but gives up at `deadline` (steady clock).
  std::optional<T> ReceiveUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return closed_ || slot_; });
    return takeLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::optional<T> takeLocked() {
    if (!slot_) return std::nullopt;
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;  // guarded by mu_
  uint64_t sent_ = 0;      // guarded by mu_
  uint64_t taken_ = 0;     // guarded by mu_
  bool closed_ = false;    // guarded by mu_
};

// A queue of capacity one: a sender never waits (TrySend fails when full), so a late
// task can always finish even when nobody reads its result any more.
template <class T>
class OneSlotQueue {
 public:
  bool TrySend(T item) {
    std::lock_guard lock(mu_);
    if (slot_) return false;
    slot_.emplace(std::move(item));
    cv_.notify_all();
    return true;
  }
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value(); });
    return take();
  }
  std::optional<T> ReceiveUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return slot_.has_value(); });
    return take();
  }
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return take();
  }

 private:
  std::optional<T> take() {
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;  // guarded by mu_
};

// A queue of bounded length whose sender never waits: when it is full, the oldest item
// makes room for the new one. Items leave in the order they came.
template <class T>
class DropOldestQueue {
 public:
  explicit DropOldestQueue(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // False when the queue is closed (item not queued). `droppedOldest` tells whether the
  // oldest item was thrown away to make room.
  bool Push(T item, bool* droppedOldest = nullptr) {
    std::lock_guard lock(mu_);
    if (droppedOldest != nullptr) *droppedOldest = false;
    if (closed_) return false;
    if (items_.size() >= capacity_) {
      items_.pop_front();
      if (droppedOldest != nullptr) *droppedOldest = true;
    }
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  // Queues the item even when the queue is full: for the last few items of an owner
  // about to close the queue, which must not push out the ones before them.
  bool PushBeyondBound(T item) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  // Blocks until an item arrives (returned) or the queue is closed and empty (nullopt):
  // what was queued before Close is still received.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    return out;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace zlk
