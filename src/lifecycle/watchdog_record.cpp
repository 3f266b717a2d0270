#include "lifecycle/watchdog_record.hpp"

#include "msgpack/reader.hpp"
#include "msgpack/writer.hpp"
#include "platform/app_fs.hpp"

namespace zlk::lifecycle {

namespace {

constexpr std::string_view kKey = "timestamps";
constexpr std::string_view kToolMissingKey = "tool_missing_logged";

Result<std::vector<int64_t>> readList(msgpack::Reader& r) {
  std::vector<int64_t> out;
  if (r.TryReadNil()) return out;
  auto n = r.ReadArrayHeader();
  if (!n) return Fail(n.error());
  // The header's count is not trusted for the allocation: each element takes a byte at least.
  out.reserve(std::min<size_t>(*n, r.Remaining().size()));
  for (uint32_t i = 0; i < *n; ++i) {
    auto v = r.ReadInt();
    if (!v) return Fail(v.error());
    out.push_back(*v);
  }
  return out;
}

}  // namespace

std::string FailureWatchdogRecord::MarshalMsg() const {
  std::string out;
  out.reserve(1 + 11 + 5 + Timestamps.size() * 9);
  msgpack::AppendMapHeader(out, ToolMissingLogged != 0 ? 2 : 1);
  msgpack::AppendString(out, kKey);
  msgpack::AppendArrayHeader(out, static_cast<uint32_t>(Timestamps.size()));
  for (int64_t t : Timestamps) msgpack::AppendInt(out, t);
  if (ToolMissingLogged != 0) {
    msgpack::AppendString(out, kToolMissingKey);
    msgpack::AppendInt(out, ToolMissingLogged);
  }
  return out;
}

Status FailureWatchdogRecord::UnmarshalMsg(std::string_view data) {
  if (data.empty()) {
    Timestamps.clear();
    ToolMissingLogged = 0;
    return Ok();
  }
  msgpack::Reader r(data);
  auto entries = r.ReadMapHeader();
  if (!entries) return Fail(entries.error());
  std::vector<int64_t> list;
  int64_t toolMissing = 0;
  for (uint32_t i = 0; i < *entries; ++i) {
    std::string key;
    if (r.NextType() == msgpack::Type::Str || r.NextType() == msgpack::Type::Bin) {
      auto k = r.ReadStringOrBin();
      if (!k) return Fail(k.error());
      key = std::string(*k);
    } else if (auto st = r.Skip(); !st) {
      return st;
    }
    if (key == kKey) {
      auto l = readList(r);
      if (!l) return Fail(l.error());
      list = std::move(*l);
    } else if (key == kToolMissingKey && r.NextType() == msgpack::Type::Int) {
      auto v = r.ReadInt();
      if (!v) return Fail(v.error());
      toolMissing = *v;
    } else if (auto st = r.Skip(); !st) {
      return st;
    }
  }
  Timestamps = std::move(list);
  ToolMissingLogged = toolMissing;
  return Ok();
}

Status FailureWatchdogRecord::ReadFromFile(const std::string& path) {
  auto data = platform::CurrentAppFs().ReadFile(path);
  if (!data) return Fail(data.error());
  return UnmarshalMsg(*data);
}

Status FailureWatchdogRecord::DumpToFile(const std::string& path) const {
  return platform::CurrentAppFs().WriteFile(path, MarshalMsg(), 0644);
}

}  // namespace zlk::lifecycle
