#include "stats/statistics.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "log/log.hpp"

namespace zlk::stats {

namespace {

// The uploaded records as a log field: written as the JSON array that was sent.
class RecordList final : public log::Object {
 public:
  explicit RecordList(std::vector<StatRecord> records) : records_(std::move(records)) {}
  std::string Text() const override { return ToJson(records_); }

 private:
  std::vector<StatRecord> records_;
};

}  // namespace

StatSettings StatSettingsFrom(const config::Config& cfg, std::string apiURL) {
  StatSettings s;
  s.sendStats = cfg.SendStats;
  s.successAggTime = std::chrono::seconds(cfg.SendStatsSuccessfulAggTime);
  s.failureAggTime = std::chrono::seconds(cfg.SendStatsUnsuccessfulAggTime);
  s.apiURL = std::move(apiURL);
  return s;
}

Statistics::Statistics(Clock& clock) : clock_(clock), task_("ServeSendStat", clock) {}

Statistics::~Statistics() {
  Stop();
}

Status Statistics::Start(const StatSettings& settings) {
  if (!settings.sendStats) return Ok();
  // The hand-over queue is closed by Stop for good, so an instance serves one start only.
  if (started_) return Fail("statistics already started");
  started_ = true;
  account_ = LoadAccountRecord(settings.accountDoc);
  sendMessageAPI_ = NewSendMessageAPI(settings.apiURL, settings.version, settings.uploadLimit, clock_);
  statCh_ = std::make_unique<DropOldestQueue<StatBatch>>(settings.pendingBatches);
  stopLimit_ = settings.stopLimit;
  {
    std::lock_guard lock(statLock_);
    successful_ = Window{{}, std::nullopt, settings.successAggTime};
    unsuccessful_ = Window{{}, std::nullopt, settings.failureAggTime};
  }
  // A fault escaping the task is counted by the failure watchdog before the process ends.
  if (auto st = task_.Start([this] { ServeSendStat(); }); !st) {
    sendMessageAPI_.reset();
    return Fail(Error::WrapText("start statistics task", st.error()));
  }
  std::lock_guard lock(statLock_);
  collecting_ = true;
  return Ok();
}

void Statistics::WriteStat(bool success, std::string_view source, std::string_view ip,
                           std::string_view account, std::string_view detail) {
  // The agent's own checks from the loopback address are not login attempts worth reporting.
  if (ip == "127.0.0.1") return;
  TimePoint now = clock_.Now();
  std::unique_lock lock(statLock_);
  if (!collecting_) return;
  std::string key = success ? fmt::format("{} s_ip {} - {}:e res:true", source, ip, account)
                            : fmt::format("{} s_ip {} - {}:{} res:false", source, ip, account, detail);
  Window& w = success ? successful_ : unsuccessful_;
  auto [it, inserted] = w.records.try_emplace(key);
  if (inserted) {
    it->second = StatRecord{
        .Name = "pam_zelkora info",
        .AttackersIP = std::string(ip),
        .Rule = 77777,
        .Message = std::move(key),
        .Severity = 1,
        .Retries = 1,
        .Timestamp = UnixSeconds(now),
        .PluginId = "pam_zelkora",
    };
  } else {
    ++it->second.Retries;
  }
  if (!w.start) {
    w.start = now;
    return;
  }
  if (*w.start + w.aggTime >= now) return;
  // The batch goes with the record just added; the next outcome opens a new window.
  w.start.reset();
  bool droppedOldest = false;
  statCh_->Push(std::exchange(w.records, StatBatch{}), &droppedOldest);
  if (!droppedOldest) return;
  uint64_t dropped = ++droppedBatches_;
  lock.unlock();
  // Outside statLock_: the line passes the logger's hooks.
  log::With("dropped_batches", dropped).Warning("statistics batch dropped: the upload queue is full");
}

void Statistics::ServeSendStat() {
  while (auto batch = statCh_->Receive()) {
    if (batch->empty()) continue;
    if (cancel_) {
      std::lock_guard lock(statLock_);
      ++droppedBatches_;
      continue;
    }
    std::vector<StatRecord> records;
    records.reserve(batch->size());
    for (auto& [key, rec] : *batch) records.push_back(std::move(rec));
    size_t n = records.size();
    Status sent = sendMessageAPI_->SendStats(account_, records, &cancel_);
    if (sent) {
      log::Info("Send stats for {} records success", n);
      if (log::Enabled(log::Level::Debug)) {
        std::shared_ptr<const log::Object> list = std::make_shared<RecordList>(std::move(records));
        log::With("records", std::move(list)).Debug("Send stats records");
      }
    } else {
      log::WithError(sent.error())
          .With("records_num", n)
          .Error("Send stats for {} records error: {}", n, sent.error());
    }
  }
}

void Statistics::Stop() {
  {
    std::lock_guard lock(statLock_);
    if (!collecting_) return;
    collecting_ = false;
    // Successes first, behind the batches still waiting: the stop adds at most two, so
    // they need not push any waiting batch out.
    for (Window* w : {&successful_, &unsuccessful_}) {
      w->start.reset();
      if (!w->records.empty()) statCh_->PushBeyondBound(std::exchange(w->records, StatBatch{}));
    }
  }
  statCh_->Close();
  uint64_t before = DroppedBatches();
  if (!task_.WaitForEnd(clock_.Now() + stopLimit_)) {
    // A silent service would hold the stop for a time limit per batch.
    cancel_ = true;
  }
  task_.Stop();
  if (uint64_t dropped = DroppedBatches() - before; dropped > 0) {
    log::With("dropped", dropped).Warning("statistics upload cut short at stop: {} batches dropped", dropped);
  }
  sendMessageAPI_.reset();
}

uint64_t Statistics::DroppedBatches() {
  std::lock_guard lock(statLock_);
  return droppedBatches_;
}

bool Statistics::Running() {
  std::lock_guard lock(statLock_);
  return collecting_;
}

}  // namespace zlk::stats
