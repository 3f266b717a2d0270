// Aggregation of login outcomes into statistics batches and their upload. Each outcome
// becomes a key line; identical lines in a batch merge into one StatRecord whose Retries
// counts them. Successes and failures collect in separate batches, each with its own
// window: an outcome that finds its window older than the aggregation time closes the
// batch and queues it for the upload task. The queue is short and never makes a writer
// wait, so a login's reply never waits on the statistics service: while an upload hangs
// (up to its time limit), closed batches wait in the queue, and when it is full the
// oldest is dropped and counted. Batches are never handed over twice and reach the task
// in closing order.
// Thread-safety: WriteStat is safe from any thread; Start and Stop run on the agent's
// main task, never at the same time. statLock_ guards the batches, windows and state.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"
#include "config/config.hpp"
#include "stats/account.hpp"
#include "stats/send_message_api.hpp"
#include "stats/stat_record.hpp"
#include "zlk/settings.hpp"

namespace zlk::stats {

// One batch: key line -> record.
using StatBatch = std::map<std::string, StatRecord>;

struct StatSettings {
  bool sendStats = true;                      // off: nothing is recorded or sent
  std::chrono::seconds successAggTime{1800};  // window of the success batch
  std::chrono::seconds failureAggTime{60};    // window of the failure batch
  std::string apiURL = settings::kStatsUrl;   // statistics service base address
  std::string version = settings::kVersion;   // sent as "rpm_ver"
  std::chrono::milliseconds uploadLimit = kDefaultUploadLimit;
  size_t pendingBatches = 4;  // closed batches that may wait for the upload task
  // How long a stop lets the task upload what is queued; then the running upload is
  // cancelled and the rest dropped.
  std::chrono::milliseconds stopLimit = kDefaultUploadLimit;
  std::string accountDoc = settings::kAccountDoc;
};

// The settings of one agent cycle: its configuration and its statistics base address.
StatSettings StatSettingsFrom(const config::Config& cfg, std::string apiURL);

class Statistics {
 public:
  explicit Statistics(Clock& clock = CurrentClock());
  ~Statistics();  // stops a running instance first
  Statistics(const Statistics&) = delete;
  Statistics& operator=(const Statistics&) = delete;

  // With sendStats on: empty batches, closed windows, the account record read afresh,
  // the upload client, and the upload task (under the failure watchdog's fault capture).
  // With it off, nothing is built and every later call does nothing. Fails only when the
  // task cannot be started. Call at most once.
  Status Start(const StatSettings& settings);

  // Records one outcome; never fails. `detail` tells attempted credentials apart and is
  // not used for a success. Outcomes for "127.0.0.1" are not recorded.
  void WriteStat(bool success, std::string_view source, std::string_view ip, std::string_view account,
                 std::string_view detail);

  // The upload task's body, run by Start: sends each batch it is handed, logs the result
  // and drops the batch; ends when Stop closes the hand-over.
  void ServeSendStat();

  // Queues the open success batch and then the open failure batch and lets the task
  // send (or fail) every queued batch, for at most stopLimit on the clock: then the
  // running upload is cancelled and what is left dropped and counted. Ends the task.
  // Does nothing when not running.
  void Stop();

  bool Running();
  // Closed batches dropped because the queue was full or the stop ran out of time.
  uint64_t DroppedBatches();

 private:
  struct Window {
    StatBatch records;
    std::optional<TimePoint> start;  // none: no window open
    std::chrono::seconds aggTime{0};
  };

  Clock& clock_;
  std::mutex statLock_;
  bool collecting_ = false;      // guarded by statLock_
  Window successful_;            // guarded by statLock_
  Window unsuccessful_;          // guarded by statLock_
  uint64_t droppedBatches_ = 0;  // guarded by statLock_
  // Built by Start; closed by Stop for good.
  std::unique_ptr<DropOldestQueue<StatBatch>> statCh_;
  std::chrono::milliseconds stopLimit_{0};  // set by Start
  std::atomic<bool> cancel_{false};         // set by Stop when its time is up
  bool started_ = false;                    // Start and Stop run on one task only
  // Set by Start before the task runs and read-only until Stop has joined it.
  std::unique_ptr<SendMessageAPI> sendMessageAPI_;
  AccountRecord account_;
  // The upload task (ServeSendStat). Its stop is the closing of statCh_: it uploads what
  // was queued before and ends; Stop waits for that end (statWait) on the clock.
  BackgroundTask task_;
};

}  // namespace zlk::stats
