#include "base/notice.hpp"

namespace zlk {

void Waker::Ring() {
  std::lock_guard lock(mu_);
  rung_ = true;
  cv_.notify_all();
}

void Waker::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return rung_; });
  rung_ = false;
}

std::shared_ptr<Notice> Notice::Never() {
  auto n = std::make_shared<Notice>();
  n->Close();
  return n;
}

bool Notice::Send() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !offered_; });
  if (closed_) return false;
  offered_ = true;
  uint64_t ticket = ++sent_;
  // Lock order: a notice's lock, then its waker's; a waiter never holds its waker's lock
  // while it calls into a notice.
  if (waker_) waker_->Ring();
  cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
  if (taken_ >= ticket) return true;
  offered_ = false;
  cv_.notify_all();
  return false;
}

bool Notice::TryTake() {
  std::lock_guard lock(mu_);
  if (!offered_) return false;
  offered_ = false;
  ++taken_;
  cv_.notify_all();
  return true;
}

void Notice::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void Notice::Watch(std::shared_ptr<Waker> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
  if (waker_ && offered_) waker_->Ring();
}

}  // namespace zlk
