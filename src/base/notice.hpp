// Notice: a notification handed over without buffer, which the run loop can wait on
// together with its signal queue. The idle tracker calls Send, which returns only once the
// run loop has taken the notification (true) or the notice was closed (false). Stopping
// the daemon must Close its notice, so that a Send nobody will take any more returns.
// A Waker is the one place a waiter sleeps while several sources may ring it: each source
// that Watch()es it rings it whenever something arrives, so the waiter needs no polling.
// Thread-safety: every operation of both classes is safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zlk {

class Waker {
 public:
  void Ring();
  // Returns once Ring was called after the previous Wait returned (at once if it was).
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool rung_ = false;  // guarded by mu_
};

class Notice {
 public:
  Notice() = default;
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;

  // A notice that never delivers: it is closed, so Send returns false at once.
  static std::shared_ptr<Notice> Never();

  // Offers one notification and waits until it is taken (true) or the notice is closed
  // (false: the notification is withdrawn).
  bool Send();
  // Takes an offered notification without waiting; false when none is offered.
  bool TryTake();
  // Ends every present and future Send with false.
  void Close();
  // Rings `waker` on every offer from now on (nullptr: stop ringing). Rings once at
  // once when a notification is already offered.
  void Watch(std::shared_ptr<Waker> waker);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool offered_ = false;          // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  uint64_t sent_ = 0;             // guarded by mu_
  uint64_t taken_ = 0;            // guarded by mu_
  std::shared_ptr<Waker> waker_;  // guarded by mu_
};

}  // namespace zlk
