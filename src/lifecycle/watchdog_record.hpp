// The failure watchdog's record file: a MessagePack map of one entry, "timestamps", holding
// the times of the remembered failures (nanoseconds since the Unix epoch, oldest first).
// Written exactly: 0x81, the fixstr "timestamps", the smallest array header, then each
// time in its shortest signed integer form. Read tolerantly: a map of any size in any
// order, other entries skipped, any integer form that fits int64, bytes after the map
// ignored; an empty file is an empty list.
// One more entry, "tool_missing_logged" (nanoseconds), is written only while the host
// product's tool is missing: when its absence was last logged, so that a service that
// keeps failing logs it once per counting period, not at every restart.
// Thread-safety: a plain value; the file functions go through the appFs seam.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zlk::lifecycle {

struct FailureWatchdogRecord {
  std::vector<int64_t> Timestamps;
  int64_t ToolMissingLogged = 0;  // 0: not written

  std::string MarshalMsg() const;
  // Replaces Timestamps with the list in `data`; on error the record is unchanged.
  Status UnmarshalMsg(std::string_view data);
  // Reads and decodes the file; a missing file gives an error for which
  // platform::IsNotExist holds.
  Status ReadFromFile(const std::string& path);
  // Writes the encoded record (mode 0644, created or truncated).
  Status DumpToFile(const std::string& path) const;
};

}  // namespace zlk::lifecycle
