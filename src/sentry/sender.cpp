/*
 * Moves events from the logging threads to one uploading thread. Send checks the service's pause
 * and the refusal rule, starts the sender if there is none and queues the event; serve takes
 * events out in order and uploads them without the lock. Flush raises flushing_, waits for serve
 * to signal through idle_, drops the rest and joins the thread. Room is measured as the queue plus
 * the running upload, which busy_ stands for.
 */
#include "sentry/sender.hpp"

#include <fmt/format.h>

#include <system_error>

#include "metrics/metrics.hpp"

namespace zlk::sentry {

namespace {

// Written straight to the log output, past the hooks: these lines arise inside the
// reporting hook, and a line about dropped reports must never become a report itself.
// (At warning level it is below the report level anyway.)
void warnDropped(uint64_t n, const char* why) {
  LogLocally(log::Level::Warning, fmt::format("{} error reports dropped: {}", n, why),
             {log::Field{"dropped", log::MakeValue(n)}});
}

}  // namespace

QueuedTransport::QueuedTransport(std::shared_ptr<HttpSyncTransport> upload, size_t capacity)
    : upload_(std::move(upload)), capacity_(capacity) {}

QueuedTransport::~QueuedTransport() {
  Flush(std::chrono::milliseconds(0));
}

Status QueuedTransport::Send(const Event& event) {
  TimePoint now = CurrentClock().Now();
  // An event refused for a pause enters neither dropped_ nor the warnings.
  if (upload_->Limited(now)) return Fail("rate limited by the error-reporting service");
  std::unique_lock lock(mu_);
  if (const char* why = refusalLocked()) {
    dropped(1, now, lock, why);
    return Fail(why);
  }
  if (!sender_.joinable()) {
    try {
      sender_ = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
      dropped(1, now, lock, "the sender cannot start");
      return Fail("cannot start the error-report sender");
    }
  }
  queue_.push_back(event);
  metrics::Agent().reportsQueued.Add(1);
  cv_.notify_all();
  return Ok();
}

const char* QueuedTransport::refusalLocked() const {
  if (flushing_) return "error reporting is stopping";
  // With capacity 2, one event uploading and one queued give 1 + 1 >= 2, so a third is refused.
  if (queue_.size() + (busy_ ? 1 : 0) >= capacity_) return "the sending queue is full";
  return nullptr;
}

// A true answer reserves no room: another thread may fill the queue first, so Send checks again.
bool QueuedTransport::Admit() {
  TimePoint now = CurrentClock().Now();
  if (upload_->Limited(now)) return false;
  std::unique_lock lock(mu_);
  const char* why = refusalLocked();
  if (why == nullptr) return true;
  dropped(1, now, lock, why);
  return false;
}

// Counts n dropped events and, at most once a minute, names the count in a warning.
void QueuedTransport::dropped(size_t n, TimePoint now, std::unique_lock<std::mutex>& lock, const char* why) {
  dropped_ += n;
  metrics::Agent().reportsDropped.Inc(n);
  unwarned_ += n;
  // Drops at 0, 5, 59 and 60 seconds give a warning of 1 at once and one of 3 at 60.
  if (lastWarning_ && now < *lastWarning_ + kWarnEvery) return;
  lastWarning_ = now;
  uint64_t count = std::exchange(unwarned_, 0);
  lock.unlock();
  warnDropped(count, why);
  lock.lock();
}

void QueuedTransport::serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return flushing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // flushing and nothing left
    Event event = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    metrics::AgentMetrics& m = metrics::Agent();
    if (Status st = upload_->Upload(event, &cancel_); !st) {
      m.reportsFailed.Inc();
      m.reportsHealth.Failed(st.error().Message());
      LogLocally(log::Level::Debug, fmt::format("error report {} dropped: {}", event.eventId, st.error()),
                 {log::Field{"error", st.error()}});
    } else {
      m.reportsSent.Inc();
    }
    lock.lock();
    busy_ = false;
    m.reportsQueued.Add(-1);
    // Stop is called with mu_ held because the signal lives on Flush's stack, and Flush needs mu_
    // to clear idle_ before the signal goes away.
    if (queue_.empty() && idle_ != nullptr) idle_->Stop();
  }
}

bool QueuedTransport::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!sender_.joinable() || flushing_) return queue_.empty() && !busy_;
  flushing_ = true;
  cv_.notify_all();
  if (!queue_.empty() || busy_) {
    StopSignal idle;
    idle_ = &idle;
    lock.unlock();
    Clock& clock = CurrentClock();
    clock.SleepUntil(clock.Now() + timeout, &idle);
    lock.lock();
    idle_ = nullptr;
  }
  size_t left = queue_.size() + (busy_ ? 1 : 0);
  // The upload under way is counted by the sender, as sent or failed.
  metrics::Agent().reportsQueued.Add(-static_cast<int64_t>(queue_.size()));
  metrics::Agent().reportsDropped.Inc(queue_.size());
  queue_.clear();
  if (busy_) cancel_ = true;
  dropped_ += left;
  // Moving the thread out leaves sender_ not joinable, so a later Send starts a new one. The join
  // needs mu_ free, since serve locks it to finish; flushing_ stays true meanwhile, so Send
  // refuses and no second sender appears.
  std::thread sender = std::move(sender_);
  lock.unlock();
  sender.join();
  if (left > 0) warnDropped(left, "not sent before the stop");
  lock.lock();
  // Reset only after the join, so the next sender's uploads start uncancelled.
  cancel_ = false;
  flushing_ = false;
  return left == 0;
}

uint64_t QueuedTransport::Dropped() {
  std::lock_guard lock(mu_);
  return dropped_;
}

size_t QueuedTransport::Pending() {
  std::lock_guard lock(mu_);
  return queue_.size() + (busy_ ? 1 : 0);
}

}  // namespace zlk::sentry
