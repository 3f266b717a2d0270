// The signal queue of the run loop: capacity one. While one signal waits unread, further
// signals are dropped. Signals reach it through a signalfd read by a thread of its own;
// they must be blocked in every thread, so the process entry calls BlockSignals before
// any thread starts (threads inherit the mask).
// Thread-safety: every operation is safe from any thread.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/notice.hpp"

namespace zlk::lifecycle {

// Blocks `signals` in the calling thread; threads started afterwards inherit the mask.
Status BlockSignals(std::initializer_list<int> signals);

class SignalQueue {
 public:
  SignalQueue() = default;
  // Ends the reader thread.
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Delivers `signals` into the queue from now on (blocking them in the calling thread).
  Status Subscribe(std::initializer_list<int> signals);
  // Puts a signal into the queue; false (dropped) when one already waits.
  bool Offer(int signo);
  // Takes the waiting signal, if any, without waiting.
  std::optional<int> TryReceive();
  // Rings `waker` on every signal put into the queue (nullptr: stop ringing); rings at
  // once when a signal already waits.
  void Watch(std::shared_ptr<Waker> waker);

 private:
  void readLoop();

  std::mutex mu_;
  std::optional<int> slot_;       // guarded by mu_
  std::shared_ptr<Waker> waker_;  // guarded by mu_
  int sigFd_ = -1;                // set by Subscribe, before the reader starts
  int stopFd_ = -1;               // eventfd that ends the reader
  std::thread reader_;
};

// The conventional description of a signal, as the log shows it ("interrupt", "terminated",
// "hangup").
std::string SignalDescription(int signo);

}  // namespace zlk::lifecycle
