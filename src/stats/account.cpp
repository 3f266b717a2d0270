/*
 * Reads the account document, checks it and rewrites it as compact JSON for the statistics upload.
 * ReadAccountRecord takes the bytes from ReadAccountDocument, parses them, writes them back
 * through writeValue and picks out the id, returning an error at the first step that fails.
 * LoadAccountRecord turns such an error into a warning and a default record, so its callers always
 * have something to send.
 */
#include "stats/account.hpp"

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/json_writer.hpp"
#include "log/log.hpp"
#include "zlk/settings.hpp"

namespace zlk::stats {

namespace {

constexpr size_t kMaxDocument = 1 << 20;
// Deeper nesting than any real account document has; keeps the writer's recursion bounded.
constexpr int kMaxDepth = 64;

using Json = nlohmann::ordered_json;

// Writes a parsed value back out with our escaping; member order is kept as read.
bool writeValue(JsonWriter& w, const Json& v, int depth) {
  // The document itself is depth 0, so a value at depth 64 is still written and one at 65 is
  // refused. A false return leaves objects or arrays open in the writer, so its output must then
  // be dropped.
  if (depth > kMaxDepth) return false;
  switch (v.type()) {
    case Json::value_t::object:
      w.BeginObject();
      for (const auto& [k, item] : v.items()) {
        w.Key(k);
        if (!writeValue(w, item, depth + 1)) return false;
      }
      w.EndObject();
      return true;
    case Json::value_t::array:
      w.BeginArray();
      for (const auto& item : v) {
        if (!writeValue(w, item, depth + 1)) return false;
      }
      w.EndArray();
      return true;
    case Json::value_t::string: w.String(v.get_ref<const std::string&>()); return true;
    case Json::value_t::number_integer: w.Int(v.get<int64_t>()); return true;
    // Kept apart from signed integers because values above the int64_t maximum, such as
    // 18446744073709551615, would not survive the conversion.
    case Json::value_t::number_unsigned: w.Uint(v.get<uint64_t>()); return true;
    case Json::value_t::number_float: w.Raw(v.dump()); return true;
    case Json::value_t::boolean: w.Bool(v.get<bool>()); return true;
    default: w.Null(); return true;
  }
}

}  // namespace

Result<std::string> ReadAccountDocument(const std::string& path) {
  return ReadWholeFile(path, kMaxDocument);
}

Result<AccountRecord> ReadAccountRecord(const std::string& path) {
  auto data = ReadAccountDocument(path);
  if (!data) return Fail(data.error());
  // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
  // before the document is used.
  Json doc = Json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("parse " + path + ": not valid JSON");
  if (!doc.is_object()) return Fail("parse " + path + ": not a JSON object");
  JsonWriter w;
  if (!writeValue(w, doc, 0)) return Fail("parse " + path + ": nested too deeply");
  AccountRecord rec;
  rec.license = w.Take();
  auto id = doc.find("id");
  // An id of another type, such as 42, is no error: serverId stays empty and the license text
  // still contains it.
  if (id != doc.end() && id->is_string()) rec.serverId = id->get<std::string>();
  return rec;
}

AccountRecord LoadAccountRecord(const std::string& path) {
  auto rec = ReadAccountRecord(path);
  if (rec) return *rec;
  log::With("path", path)
      .WithError(rec.error())
      .Warning("account document unusable, statistics go out without server id: {}", rec.error());
  return AccountRecord{};
}

AccountRecord LoadAccountRecord() {
  return LoadAccountRecord(settings::kAccountDoc);
}

}  // namespace zlk::stats
