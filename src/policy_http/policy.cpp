#include "policy_http/policy.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <simdjson.h>

#include <array>
#include <chrono>
#include <optional>

#include "base/ip.hpp"
#include "base/json_string.hpp"
#include "base/strings.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "module/decision.hpp"
#include "module/request.hpp"
#include "module/response.hpp"
#include "policy_http/fields.hpp"

namespace zlk::policy_http {

namespace {

namespace dom = simdjson::dom;

// Dovecot keeps an idle connection for 10 s; a wait a little longer than that lets it
// close its side first, so no request of its crosses our close on the wire.
constexpr auto kWaitForRequest = std::chrono::seconds(15);
// Dovecot opens up to 100 connections at once.
constexpr size_t kMaxConnections = 128;

constexpr std::string_view kRefusedType = "http.Refused";

std::string response(std::string_view status, std::string_view body, bool close,
                     std::string_view extra = "") {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}{}\r\n{}",
                     status, body.size(), close ? "Connection: close\r\n" : "", extra, body);
}

Reply refusedReply(std::string_view status, metrics::Counter& counter, std::string_view extra = "") {
  counter.Inc();
  return Reply{response(status, R"({"status":-1,"msg":"refused"})", true, extra), true};
}

// The decision's request for a login. The address is taken only as an address: a name
// here would make the worker wait on a resolver for a peer that always sends addresses.
module::Request moduleRequest(std::string type, const Login& l) {
  module::Request r;
  r.Type = std::move(type);
  r.Service = l.protocol.empty() ? "dovecot" : l.protocol;
  r.User = l.login;
  if (ParseIP(l.remote)) r.Host = l.remote;
  return r;
}

// A failure reported without a password hash (a mechanism that sends none) still counts,
// each as an attempt of its own.
std::string freshAttempt() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return "policy-unhashed";
  return "policy-" + HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string allowBody(int status, std::string_view msg) {
  std::string out = fmt::format("{{\"status\":{},\"msg\":", status);
  AppendJsonString(out, msg);
  out += '}';
  return out;
}

Reply allow(const Endpoint& ep, const Login& l, bool close) {
  metrics::AgentMetrics& m = metrics::Agent();
  std::optional<std::string> reply =
      module::ProcessModuleRequest(*ep.ctx, moduleRequest("check", l), "dovecot");
  if (!reply || *reply == module::ResponseFailure()) {
    m.policyAllowFailure.Inc();
    return Reply{response("500 Internal Server Error", allowBody(-1, "Internal error"), close), close};
  }
  if (*reply == module::ResponseOK()) {
    m.policyAllowOk.Inc();
    return Reply{response("200 OK", allowBody(0, ""), close), close};
  }
  // A refusal: the same text a module client would show.
  std::string message = "refused";
  // One parser a thread: refusals come by the thousand under attack.
  thread_local dom::parser parser;
  dom::element root;
  std::string_view text;
  if (parser.parse(*reply).get(root) == simdjson::SUCCESS &&
      root["message"].get_string().get(text) == simdjson::SUCCESS) {
    message.assign(text);
  }
  m.policyAllowRejected.Inc();
  log::With("user", l.login)
      .With("ip", l.remote)
      .With("service", l.protocol)
      .Info("mail login refused: {}", message);
  return Reply{response("200 OK", allowBody(-1, message), close), close};
}

Reply report(const Endpoint& ep, const Login& l, bool close) {
  metrics::AgentMetrics& m = metrics::Agent();
  // The policy's own refusal was no try of the password: nothing to record.
  if (l.policyReject) {
    m.policyReportIgnored.Inc();
    return Reply{response("200 OK", allowBody(0, ""), close), close};
  }
  module::Request r = moduleRequest(l.success ? "success" : "failed", l);
  if (!l.success) r.Hash = std::vector<std::string>{l.pwhash.empty() ? freshAttempt() : l.pwhash};
  (l.success ? m.policyReportSuccess : m.policyReportFailed).Inc();
  std::optional<std::string> reply = module::ProcessModuleRequest(*ep.ctx, r, "dovecot");
  if (reply && *reply == module::ResponseFailure()) {
    return Reply{response("500 Internal Server Error", allowBody(-1, "Internal error"), close), close};
  }
  return Reply{response("200 OK", allowBody(0, ""), close), close};
}

}  // namespace

Reply Answer(const Endpoint& ep, const HTTPRequest& req) {
  metrics::AgentMetrics& m = metrics::Agent();
  if (req.method != "POST")
    return refusedReply("405 Method Not Allowed", m.policyBadRequest, "Allow: POST\r\n");
  // Before anything else is read: a caller without the key learns nothing and moves
  // nothing, and keeps no connection open.
  if (!Authorized(req, ep.apiKey)) {
    return refusedReply("401 Unauthorized", m.policyUnauthorized,
                        "WWW-Authenticate: Basic realm=\"policy\"\r\n");
  }
  auto command = req.Query("command");
  if (!command || (*command != "allow" && *command != "report")) {
    return refusedReply("400 Bad Request", m.policyBadRequest);
  }
  auto login = ParseLogin(req.body);
  if (!login) return refusedReply("400 Bad Request", m.policyBadRequest);
  const bool close = !req.keepAlive;
  return *command == "allow" ? allow(ep, *login, close) : report(ep, *login, close);
}

net::Service PolicyService(const Endpoint& ep) {
  net::Service svc;
  svc.maxBytes = kMaxHead + kMaxBody;
  svc.readChunk = 4096;
  // Connections that send nothing never keep Dovecot's out: one more than this ends the
  // wait of the one that has waited longest (an idle keep-alive connection of Dovecot's
  // own, which it opens again when it needs it).
  svc.maxWaiting = kMaxConnections;
  svc.waiting = [](net::Conn& conn) { conn.SetReadDeadline(net::DeadlineIn(kWaitForRequest)); };
  svc.frame = [](std::string_view got, size_t, bool ended) -> Result<size_t> {
    auto framed = FrameRequest(got);
    if (auto* r = std::get_if<RefusedRequest>(&framed)) {
      return Fail(Error(fmt::format("{}: {}", RefusalStatus(r->why), r->detail), std::string(kRefusedType)));
    }
    if (std::get<size_t>(framed) == 0 && ended && !got.empty()) {
      return Fail(Error(fmt::format("{}: request cut short", RefusalStatus(Refusal::kBadRequest)),
                        std::string(kRefusedType)));
    }
    return std::get<size_t>(framed);
  };
  svc.handle = [&ep](const std::shared_ptr<net::Conn>& conn, const Result<std::string_view>& request) {
    if (!request) {
      if (request.error().Is(ErrorCode::kBusy)) metrics::Agent().policyBusy.Inc();
      if (request.error().Type() == kRefusedType) {
        const std::string& text = request.error().Message();
        metrics::Agent().policyBadRequest.Inc();
        (void)conn->Write(response(text.substr(0, text.find(':')), R"({"status":-1,"msg":"refused"})", true));
        log::WithError(request.error()).Debug("policy endpoint: {}", request.error());
      }
      return net::Next::kClose;
    }
    auto parsed = ParseRequest(*request);
    Reply reply;
    if (auto* r = std::get_if<RefusedRequest>(&parsed)) {
      reply = refusedReply(RefusalStatus(r->why), metrics::Agent().policyBadRequest);
    } else {
      reply = Answer(ep, std::get<HTTPRequest>(parsed));
    }
    if (auto st = conn->Write(reply.bytes); !st || reply.close) return net::Next::kClose;
    return net::Next::kWait;
  };
  return svc;
}

}  // namespace zlk::policy_http
