// Error reports leave the logging task at once: Send only queues the event, and one
// background sender uploads the queue in order, each upload under its own time limit. A
// silent or black-holed service then costs the logging task nothing; it costs only the
// events the bounded queue cannot hold, which are dropped and counted, with at most one
// warning line a minute naming how many. While the service's rate-limit answers ask for
// a pause, events are dropped before they are queued.
//
// The sender starts with the first queued event and ends in Flush, which gives it a
// limited time to empty the queue, then drops what is left (cancelling a running upload)
// and joins it. So an agent stop always finishes within that limit, and no sender is left
// running after a stop; the next event starts a new one.
// Thread-safety: all methods are safe from any thread. mu_ guards the queue and the
// sender's state; no upload and no log line happens with mu_ held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.hpp"
#include "sentry/client.hpp"

namespace zlk::sentry {

class QueuedTransport final : public Transport {
 public:
  // At most one warning line a minute about a full queue.
  static constexpr auto kWarnEvery = std::chrono::minutes(1);

  QueuedTransport(std::shared_ptr<HttpSyncTransport> upload, size_t capacity);
  ~QueuedTransport() override;  // drops what is queued and joins the sender
  QueuedTransport(const QueuedTransport&) = delete;
  QueuedTransport& operator=(const QueuedTransport&) = delete;

  // Queues the event without waiting. Fails when the service asked for a pause, or when
  // the queue is full or a Flush is under way (then the event is counted as dropped).
  Status Send(const Event& event) override;
  // Lets the sender work on for at most `timeout` on the process clock, then drops what
  // is still queued or being uploaded, and joins the sender. True when nothing was left.
  bool Flush(std::chrono::milliseconds timeout) override;
  // Refuses (and counts, as Send would) while the queue is full or a flush runs, and
  // while the service asked for a pause.
  bool Admit() override;

  // Events dropped for lack of room or at a flush, since the transport was built.
  uint64_t Dropped();
  // Queued events, the one being uploaded included.
  size_t Pending();

 private:
  void serve();
  void dropped(size_t n, TimePoint now, std::unique_lock<std::mutex>& lock, const char* why);
  // Why an event cannot be queued now, or nullptr.
  const char* refusalLocked() const;

  const std::shared_ptr<HttpSyncTransport> upload_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_;               // guarded by mu_
  bool busy_ = false;                     // guarded by mu_: an upload is running
  bool flushing_ = false;                 // guarded by mu_: the sender is to end
  StopSignal* idle_ = nullptr;            // guarded by mu_: stopped when queue and upload are done
  std::thread sender_;                    // guarded by mu_
  uint64_t dropped_ = 0;                  // guarded by mu_
  uint64_t unwarned_ = 0;                 // guarded by mu_: drops not yet named in a warning
  std::optional<TimePoint> lastWarning_;  // guarded by mu_
  std::atomic<bool> cancel_{false};       // set by Flush to end the running upload
};

}  // namespace zlk::sentry
