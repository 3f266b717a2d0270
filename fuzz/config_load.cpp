// ConfigLoad with the shared key file: the input is the INI text, a NUL byte, then the key
// file's content (no NUL: an empty key file). Both live in memory files named through
// /proc/self/fd, so nothing touches the disk. Invariants:
// - a file that parses always loads; only an unparsable one fails;
// - the key is the key file's content without surrounding white space, or the fallback
//   key when nothing is left;
// - every bounded lock value is within its range and whole minutes; lists are never
//   empty; the name server always carries a port.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "config/config.hpp"
#include "config/ini.hpp"
#include "fuzz_check.hpp"

namespace cfg = zlk::config;

namespace {

// A memory file whose content is replaced for each input.
struct MemFile {
  int fd = -1;
  std::string path;
  explicit MemFile(const char* name) {
    fd = memfd_create(name, MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  void Set(std::string_view content) const {
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    FUZZ_CHECK(pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size()));
  }
};

void checkLock(const cfg::LockConfig& c) {
  constexpr int64_t kMaxSeconds = int64_t{9999999} * 60;
  FUZZ_CHECK(c.Timeout >= 0 && c.Timeout <= kMaxSeconds && c.Timeout % 60 == 0);
  FUZZ_CHECK(c.Period >= 0 && c.Period <= kMaxSeconds && c.Period % 60 == 0);
  FUZZ_CHECK(c.Attempts >= 0 && c.Attempts <= 100);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zlk::fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const MemFile iniFile("zlk.ini");
  static const MemFile keyFile("key");
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  const std::string_view iniText = in.substr(0, nul);
  const std::string_view keyText = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  // The key file named last, in the unnamed section, wins over any other line.
  iniFile.Set(std::string(iniText) + "\n[DEFAULT]\nshared_key_file = " + keyFile.path + "\n");
  keyFile.Set(keyText);

  const bool parses = cfg::ParseIni(std::string(iniText) + "\n").has_value();
  auto loaded = cfg::ConfigLoad(iniFile.path);
  FUZZ_CHECK(loaded.has_value() == parses);
  if (!loaded) {
    FUZZ_CHECK(loaded.error().Message().starts_with("fail to read config: "));
    return 0;
  }
  const cfg::Config& c = **loaded;

  const std::string_view trimmed = zlk::TrimSpace(keyText);
  if (trimmed.empty()) {
    FUZZ_CHECK(c.SharedKey == zlk::settings::kFallbackSharedKey);
  } else {
    FUZZ_CHECK(c.SharedKey == trimmed);
  }
  checkLock(c.UserLock);
  checkLock(c.IPLock);
  checkLock(c.UserIPLock.LockConfig);
  FUZZ_CHECK(c.UserIPLock.AutowhitelistTimeout >= 0 && c.UserIPLock.AutowhitelistTimeout % 60 == 0);
  FUZZ_CHECK(!c.RBL.empty());
  for (const auto& zone : c.RBL) FUZZ_CHECK(!zone.empty() && zlk::TrimSpace(zone) == zone);
  FUZZ_CHECK(c.ResolvConf.find(':') != std::string::npos);
  FUZZ_CHECK(!c.Database.empty() && !c.Socket.empty() && !c.Sentry.empty());
  FUZZ_CHECK(c.IPLock.WhitelistFileName.empty());
  return 0;
}
