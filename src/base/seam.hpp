// The one way a test replaces a process-wide part (the clock, a system seam, a factory):
// the part reads a SeamSlot, which is empty (or holds the default) in production, and a
// test installs its own for a scope with ScopedOverride<slot>. Every seam of the agent is
// built this way; code reaches the part only through the seam's Current...() function.
// Thread-safety: Get and Exchange are safe from any thread. A pointer slot is an atomic
// (the clock is read on every request); any other value sits under a mutex. A test
// installs and removes an override while no other thread is about to read it.
#pragma once

#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>

namespace zlk {

template <class T>
class SeamSlot {
 public:
  SeamSlot() = default;
  explicit SeamSlot(T value) : value_(std::move(value)) {}
  T Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  T Exchange(T value) {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::move(value));
  }

 private:
  mutable std::mutex mu_;
  T value_;  // guarded by mu_
};

template <class T>
class SeamSlot<T*> {
 public:
  constexpr SeamSlot() = default;
  T* Get() const { return p_.load(std::memory_order_acquire); }
  T* Exchange(T* p) { return p_.exchange(p, std::memory_order_acq_rel); }

 private:
  std::atomic<T*> p_{nullptr};
};

// Installs a value in `Slot` for the life of this object, then puts the previous one back.
template <auto& Slot>
class ScopedOverride {
 public:
  using Value = std::remove_cvref_t<decltype(Slot.Get())>;

  explicit ScopedOverride(Value value) : previous_(Slot.Exchange(std::move(value))) {}
  // A pointer slot takes the part itself.
  template <class U = Value>
  requires std::is_pointer_v<U>
  explicit ScopedOverride(std::remove_pointer_t<U>& part) : previous_(Slot.Exchange(&part)) {}
  ~ScopedOverride() { Slot.Exchange(std::move(previous_)); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  Value previous_;
};

}  // namespace zlk
