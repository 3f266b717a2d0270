/*
 * Gives the upload tests their far ends: a recording HTTP server with a settable answer, a port
 * that takes connections but never replies, and a check of envelopes by the Python SDK. The first
 * two hand out a DSN that points a client at them on loopback. The check runs a script on a
 * captured body and returns its complaint as text.
 */
#include "sentry/receiver_test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "testing/temp_dir.hpp"

namespace sentry_test {

namespace {

// Framing is checked byte by byte because Envelope.deserialize alone is lenient about
// item lengths; the event's shape is what the service requires of every event.
constexpr const char* kChecker = R"PY(
import io, json, re, sys
from sentry_sdk.envelope import Envelope
body = open(sys.argv[1], "rb").read()
f = io.BytesIO(body)
json.loads(f.readline())
items = 0
while (line := f.readline()).strip():
    hdr = json.loads(line); n = hdr["length"]; items += 1
    payload = f.read(n)
    assert len(payload) == n, "body shorter than length"
    assert f.read(1) in (b"\n", b""), "payload not followed by newline or end"
assert f.read() == b"", "bytes after the last item"
assert items == 1, "expected one item"
env = Envelope.deserialize(body)
ev = env.get_event()
assert ev is not None, "no event item"
assert re.fullmatch(r"[0-9a-f]{32}", ev["event_id"]), "bad event_id"
assert env.headers["event_id"] == ev["event_id"], "envelope and event ids differ"
assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z", env.headers["sent_at"]), "bad sent_at"
assert ev["level"] in {"debug", "info", "warning", "error", "fatal"}, "bad level"
assert ev["platform"] == "native" and "timestamp" in ev
assert all(isinstance(v, str) and "\n" not in v for v in ev.get("tags", {}).values())
for h in ev.get("exception", {}).get("values", []) + ev.get("threads", {}).get("values", []):
    if "stacktrace" in h: assert h["stacktrace"]["frames"], "empty frames"
print(json.dumps(ev))
)PY";

}  // namespace

// An envelope here is a header line, an item header line and the payload. Skipping two newlines
// reaches the payload, and everything after is parsed as one JSON value, so a second item would
// make this throw.
nlohmann::json Captured::Event() const {
  size_t first = body.find('\n');
  size_t second = body.find('\n', first + 1);
  return nlohmann::json::parse(body.substr(second + 1));
}

Receiver::Receiver() {
  SetStatus(200);
}

std::string Receiver::Dsn() const {
  return "http://testkey@127.0.0.1:" + std::to_string(Port()) + "/42";
}

void Receiver::SetStatus(int status) {
  Reply(status, status == 200 ? R"({"id":"x"})" : R"({"detail":"no"})", "application/json");
}

std::vector<Captured> Receiver::Requests() const {
  std::vector<Captured> out;
  // The qualified name is needed: this method hides the base's, and a plain call would recurse.
  for (auto& r : RecordingHttpServer::Requests()) out.push_back(Captured{std::move(r)});
  return out;
}

BlackHole::BlackHole() {
  // Close-on-exec keeps the socket out of child processes such as the Python check.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one, read back below. Listening
  // without accepting lets clients connect through the backlog and then wait.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 64) != 0) {
    std::perror("black hole");
    std::abort();
  }
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

BlackHole::~BlackHole() {
  close(fd_);
}

std::string BlackHole::Dsn() const {
  return "http://testkey@127.0.0.1:" + std::to_string(port_) + "/42";
}

// Returns empty text for a good envelope, else what the script printed. Standard error is merged
// in, so a failed assertion's message reaches the test's output.
std::string CheckWithPythonSdk(const std::string& body) {
  zlk::testing::TempDir dir;
  std::string script = dir.Write("check.py", kChecker);
  std::string input = dir.Write("envelope", body);
  std::string cmd = "/usr/bin/python3 '" + script + "' '" + input + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "cannot start python3";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Comes after reading to the end; a child with much output could otherwise block on a full pipe
  // while this waits for it.
  int status = pclose(p);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  // A silent failure still needs some text, because empty means success.
  return out.empty() ? "python3 failed" : out;
}

}  // namespace sentry_test
