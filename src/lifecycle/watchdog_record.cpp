/*
 * Turns the list of failure times into MessagePack and back, and moves it to and from a file.
 * DumpToFile writes what MarshalMsg builds, and ReadFromFile hands the file's bytes to
 * UnmarshalMsg, which walks the map and leaves the wanted value to readList. Errors from the
 * reader and the file system are passed up to the caller.
 */
#include "lifecycle/watchdog_record.hpp"

#include "msgpack/reader.hpp"
#include "msgpack/writer.hpp"
#include "platform/app_fs.hpp"

namespace zlk::lifecycle {

namespace {

constexpr std::string_view kKey = "timestamps";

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
  // An upper bound: 1 for the map header, 1 + 10 for the key, at most 5 for the array header and
  // at most 9 for each integer, so the appends need not reallocate.
  out.reserve(1 + 11 + 5 + Timestamps.size() * 9);
  msgpack::AppendMapHeader(out, 1);
  msgpack::AppendString(out, kKey);
  msgpack::AppendArrayHeader(out, static_cast<uint32_t>(Timestamps.size()));
  for (int64_t t : Timestamps) msgpack::AppendInt(out, t);
  return out;
}

Status FailureWatchdogRecord::UnmarshalMsg(std::string_view data) {
  if (data.empty()) {
    Timestamps.clear();
    return Ok();
  }
  msgpack::Reader r(data);
  auto entries = r.ReadMapHeader();
  if (!entries) return Fail(entries.error());
  // Filled aside and moved into Timestamps only at the end, so an error halfway leaves the old
  // list. It stays empty when the key is missing, and with a repeated key the last list wins.
  std::vector<int64_t> list;
  for (uint32_t i = 0; i < *entries; ++i) {
    bool wanted = false;
    if (r.NextType() == msgpack::Type::Str || r.NextType() == msgpack::Type::Bin) {
      auto key = r.ReadStringOrBin();
      if (!key) return Fail(key.error());
      wanted = *key == kKey;
    } else if (auto st = r.Skip(); !st) {
      return st;
    }
    if (wanted) {
      auto l = readList(r);
      if (!l) return Fail(l.error());
      list = std::move(*l);
    } else if (auto st = r.Skip(); !st) {
      return st;
    }
  }
  Timestamps = std::move(list);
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
