/*
 * Writes records and the upload request as JSON by passing their members to a JsonWriter in a
 * fixed order. Every ToJson overload writes its records through WriteJson, so a record reads the
 * same alone, in a list and in an upload.
 */
#include "stats/stat_record.hpp"

#include "base/json_writer.hpp"

namespace zlk::stats {

void WriteJson(JsonWriter& w, const StatRecord& r) {
  w.BeginObject();
  w.Key("name");
  w.String(r.Name);
  w.Key("attackers_ip");
  w.String(r.AttackersIP);
  w.Key("rule");
  w.Int(r.Rule);
  w.Key("message");
  w.String(r.Message);
  w.Key("severity");
  w.Int(r.Severity);
  w.Key("retries");
  w.Int(r.Retries);
  w.Key("timestamp");
  w.Int(r.Timestamp);
  w.Key("plugin_id");
  w.String(r.PluginId);
  w.EndObject();
}

std::string ToJson(const StatRecord& r) {
  JsonWriter w;
  WriteJson(w, r);
  return w.Take();
}

// An empty list gives [].
std::string ToJson(const std::vector<StatRecord>& records) {
  JsonWriter w;
  w.BeginArray();
  for (const auto& r : records) WriteJson(w, r);
  w.EndArray();
  return w.Take();
}

std::string ToJson(const SendMessagesApiRequest& req) {
  JsonWriter w;
  w.BeginObject();
  w.Key("rpm_ver");
  w.String(req.AgentVersion);
  w.Key("license");
  // Passing an empty license to Raw would leave the key without a value and break the document.
  if (req.License.empty()) {
    w.Null();
  } else {
    w.Raw(req.License);
  }
  if (!req.Method.empty()) {
    w.Key("method");
    w.String(req.Method);
  }
  w.Key("ver");
  w.String(req.ProtocolVersion);
  if (!req.ServerID.empty()) {
    w.Key("server_id");
    w.String(req.ServerID);
  }
  w.Key("payload");
  // Tells an absent list from an empty one: the first is written as null, the second as [].
  if (req.Payload) {
    w.BeginArray();
    for (const auto& r : *req.Payload) WriteJson(w, r);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace zlk::stats
