// The statistics record and the upload document, with their JSON forms. Member names,
// their order and which members may be left out are what the statistics service reads.
// Thread-safety: plain values; ToJson only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zlk {
class JsonWriter;
}

namespace zlk::stats {

// One aggregated outcome. All eight members are always written.
struct StatRecord {
  std::string Name;         // "name"
  std::string AttackersIP;  // "attackers_ip"
  int64_t Rule = 0;         // "rule"
  std::string Message;      // "message": the record's key line
  int64_t Severity = 0;     // "severity"
  int64_t Retries = 0;      // "retries": outcomes merged into this record
  int64_t Timestamp = 0;    // "timestamp": Unix seconds of the first outcome
  std::string PluginId;     // "plugin_id"

  bool operator==(const StatRecord&) const = default;
};

// The document of one upload.
struct SendMessagesApiRequest {
  std::string AgentVersion;                        // "rpm_ver", always
  std::string License;                             // "license", always: a complete JSON object written as is
                                                   // (null when empty)
  std::string Method;                              // "method", only when not empty
  std::string ProtocolVersion;                     // "ver", always
  std::string ServerID;                            // "server_id", only when not empty
  std::optional<std::vector<StatRecord>> Payload;  // "payload", always; null when absent
};

void WriteJson(JsonWriter& w, const StatRecord& r);

std::string ToJson(const StatRecord& r);
std::string ToJson(const std::vector<StatRecord>& records);
std::string ToJson(const SendMessagesApiRequest& req);

}  // namespace zlk::stats
