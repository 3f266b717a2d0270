// The statistics upload client: one JSON document per batch, POSTed to the statistics
// service behind a circuit breaker, so that a service that keeps failing gets no traffic
// for a while instead of costing every batch the full time limit.
// Thread-safety: every operation is safe from any thread (the breaker has its own lock);
// the agent uses one client from its upload task only, so uploads never overlap.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "stats/account.hpp"
#include "stats/circuit_breaker.hpp"
#include "stats/stat_record.hpp"

namespace zlk::stats {

inline constexpr std::chrono::milliseconds kDefaultUploadLimit{10000};

class SendMessageAPI {
 public:
  // `timeout` bounds each request (connect to last byte of the reply); the breaker stays
  // open for two of them and counts failures in a closed window of five.
  SendMessageAPI(std::string baseURL, std::string agentVersion, std::chrono::milliseconds timeout,
                 Clock& clock = CurrentClock());

  // Uploads `records` with the account record. An empty list fails with "there is no
  // payload" and sends nothing. Errors: the transport's text, "error response: CODE,
  // BODY" for any status but 200, or the breaker's refusal. `cancel`, when given and set,
  // ends a request early with an error.
  Status SendStats(const AccountRecord& account, const std::vector<StatRecord>& records,
                   const std::atomic<bool>* cancel = nullptr);

  CircuitBreaker& BreakerForTest() { return cb_; }

 private:
  Status send(const SendMessagesApiRequest& req, const std::atomic<bool>* cancel);
  Status exchange(const std::string& body, const std::atomic<bool>* cancel);

  const std::string agentVersion_;
  const std::string baseURL_;
  const std::chrono::milliseconds timeout_;
  CircuitBreaker cb_;
};

std::unique_ptr<SendMessageAPI> NewSendMessageAPI(std::string baseURL, std::string agentVersion,
                                                  std::chrono::milliseconds timeout = kDefaultUploadLimit,
                                                  Clock& clock = CurrentClock());

}  // namespace zlk::stats
