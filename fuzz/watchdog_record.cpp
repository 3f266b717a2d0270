// The failure watchdog's record file, read through the file-system seam as the watchdog
// reads it. Invariants:
// - a failed read leaves the record as it was;
// - a decoded record encodes in the exact form (0x81, "timestamps", the list; 0x82 and
//   "tool_missing_logged" after it when that time is set) and decodes back to the same
//   list and time; encoding is stable;
// - the file read and the in-memory decode agree.
#include "lifecycle/watchdog_record.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/app_fs.hpp"

using zlk::lifecycle::FailureWatchdogRecord;

namespace {

// Serves the fuzz input as the content of every file.
class InputFs : public zlk::platform::AppFs {
 public:
  std::string_view content;
  zlk::Result<std::string> ReadFile(const std::string&) override { return std::string(content); }
  zlk::Status WriteFile(const std::string&, std::string_view, mode_t) override {
    return zlk::Fail("read-only");
  }
};

InputFs& inputFs() {
  static InputFs fs;
  static zlk::platform::ScopedAppFs installed(fs);
  return fs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  inputFs().content = in;

  const std::vector<int64_t> before = {42, -1};
  FailureWatchdogRecord r{before};
  auto st = r.UnmarshalMsg(in);
  FailureWatchdogRecord fromFile{before};
  auto fileSt = fromFile.ReadFromFile("/nonexistent/watch");
  FUZZ_CHECK(st.has_value() == fileSt.has_value());
  if (!st) {
    FUZZ_CHECK(r.Timestamps == before);
    FUZZ_CHECK(fromFile.Timestamps == before);
    FUZZ_CHECK(!st.error().Message().empty());
    return 0;
  }
  FUZZ_CHECK(fromFile.Timestamps == r.Timestamps);
  FUZZ_CHECK(fromFile.ToolMissingLogged == r.ToolMissingLogged);

  const std::string enc = r.MarshalMsg();
  FUZZ_CHECK(enc.starts_with(r.ToolMissingLogged != 0 ? "\x82\xaatimestamps" : "\x81\xaatimestamps"));
  FailureWatchdogRecord back{before};
  FUZZ_CHECK(back.UnmarshalMsg(enc).has_value());
  FUZZ_CHECK(back.Timestamps == r.Timestamps);
  FUZZ_CHECK(back.ToolMissingLogged == r.ToolMissingLogged);
  FUZZ_CHECK(back.MarshalMsg() == enc);
  return 0;
}
