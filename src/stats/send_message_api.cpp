/*
 * Turns a batch of records into one JSON document, POSTs it through a circuit breaker and counts
 * the outcome. SendStats fills in the request, send serialises it and lets the breaker decide
 * whether exchange may run, and exchange makes a single HTTP call. Nothing is retried here; a
 * failure goes back to the caller.
 */
#include "stats/send_message_api.hpp"

#include <fmt/format.h>

#include "http/http.hpp"
#include "metrics/metrics.hpp"

namespace zlk::stats {

namespace {

// Derives the breaker's times from the request limit: with 10 s the window is 50 s and the open
// time 20 s. The third failure in a row trips it.
BreakerSettings uploadBreaker(std::chrono::milliseconds timeout) {
  BreakerSettings s;
  s.name = "SendMessageAPIBreaker";
  s.maxRequests = 1;
  s.interval = 5 * timeout;
  s.timeout = 2 * timeout;
  s.readyToTrip = [](const BreakerCounts& c) { return c.ConsecutiveFailures > 2; };
  return s;
}

}  // namespace

SendMessageAPI::SendMessageAPI(std::string baseURL, std::string agentVersion,
                               std::chrono::milliseconds timeout, Clock& clock)
    : agentVersion_(std::move(agentVersion)),
      baseURL_(std::move(baseURL)),
      timeout_(timeout),
      cb_(uploadBreaker(timeout), clock) {}

Status SendMessageAPI::SendStats(const AccountRecord& account, const std::vector<StatRecord>& records,
                                 const std::atomic<bool>* cancel) {
  // Checked ahead of the breaker, so an empty batch changes neither its counts nor the metrics.
  if (records.empty()) return Fail("there is no payload");
  SendMessagesApiRequest req;
  req.AgentVersion = agentVersion_;
  req.License = account.license;
  req.Method = "INCIDENT_LIST";
  req.ProtocolVersion = "0.8";
  req.ServerID = account.serverId;
  req.Payload = records;
  return send(req, cancel);
}

Status SendMessageAPI::send(const SendMessagesApiRequest& req, const std::atomic<bool>* cancel) {
  // Our writer cannot fail, so there is no write error to return before the breaker.
  std::string body = ToJson(req);
  // Read before the call because a failed trial also counts as an opening: the state goes from
  // half-open to open. A refusal finds it open both times and adds nothing.
  const BreakerState before = cb_.State();
  // A refusal and a failed request both come back as errors; only this flag, set when the breaker
  // runs the lambda, tells them apart.
  bool sent = false;
  Status st = cb_.Execute([&] {
    sent = true;
    return exchange(body, cancel);
  });
  const BreakerState after = cb_.State();
  metrics::AgentMetrics& m = metrics::Agent();
  if (!sent) {
    // The health record is left alone, so it keeps the error of the last request really made.
    m.statsUploadRefused.Inc();
  } else if (st) {
    m.statsUploadOk.Inc();
  } else {
    m.statsUploadFailed.Inc();
    m.statsHealth.Failed(st.error().Message());
  }
  if (after == BreakerState::Open && before != BreakerState::Open) m.statsBreakerOpenings.Inc();
  // The metric has its own enum, so the states are matched by name and not by number.
  m.statsBreakerState.Set(static_cast<int64_t>(after == BreakerState::Open ? metrics::BreakerState::kOpen
                                               : after == BreakerState::HalfOpen
                                                   ? metrics::BreakerState::kHalfOpen
                                                   : metrics::BreakerState::kClosed));
  return st;
}

Status SendMessageAPI::exchange(const std::string& body, const std::atomic<bool>* cancel) {
  http::Request req;
  req.method = "POST";
  req.url = baseURL_ + "/api/send-message";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.timeout = timeout_;
  req.cancel = cancel;
  auto resp = http::Do(req);
  // The transport's error is passed on without added text, so a caller can still ask it whether it
  // was a timeout.
  if (!resp) return Fail(resp.error());
  // Other 2xx codes fail too, and count against the breaker: 201 with the body "created" gives
  // "error response: 201, created".
  if (resp->status != 200) return Fail(fmt::format("error response: {}, {}", resp->status, resp->body));
  return Ok();
}

std::unique_ptr<SendMessageAPI> NewSendMessageAPI(std::string baseURL, std::string agentVersion,
                                                  std::chrono::milliseconds timeout, Clock& clock) {
  return std::make_unique<SendMessageAPI>(std::move(baseURL), std::move(agentVersion), timeout, clock);
}

}  // namespace zlk::stats
