// The part both whitelists share: the files a list is loaded from, their modification
// times at the last successful read, and the once-a-second change check. A list is
// re-read only from its lookups (Update), never in the background.
// Thread-safety: Update may be called from any number of threads: one of them at a time
// (the holder of the check token) looks at the files and reloads under the write lock,
// the others go straight on. Lookups hold Mutex() shared.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"

namespace zlk::whitelist {

#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// A line may hold at most this many bytes together with its line end.
inline constexpr size_t kMaxLineBytes = 65536;
// The reader takes the file in reads of this size; a line may span several.
inline constexpr size_t kReadChunkBytes = 16384;
#else
// Fuzz builds scale both down 64 times: inputs of a few kilobytes then reach every edge
// the real sizes have (a line across reads, a line at and over the limit), where the
// real sizes need files of 70 KB that take the fuzzer a millisecond each.
inline constexpr size_t kMaxLineBytes = 1024;
inline constexpr size_t kReadChunkBytes = 256;
#endif

using ResetHandler = std::function<void()>;
using LoadLineHandler = std::function<void(std::string_view line)>;
// The same with the line's number in its file (from 1, counting empty lines too), for
// lists that tell the operator which line matched.
using NumberedLineHandler = std::function<void(std::string_view line, uint32_t number)>;

// Reads the file line by line (LF ends a line, a CR before it is dropped, lines trimmed of
// blanks, empty lines skipped) and passes each line to `loadLine`. Returns the file's
// modification time (ns since the epoch), or the error that stopped the reading; lines
// before a line that is too long have been passed on already. Only regular files are read.
Result<int64_t> readWhiteList(const std::string& path, const LoadLineHandler& loadLine);
Result<int64_t> readWhiteList(const std::string& path, const NumberedLineHandler& loadLine);

class WhiteList {
 public:
  // Records the files, loads them once (no lock: nobody else can reach the list yet) and
  // sets the first change check one second ahead.
  WhiteList(std::vector<std::string> files, ResetHandler reset, LoadLineHandler loadLine);
  WhiteList(std::vector<std::string> files, ResetHandler reset, NumberedLineHandler loadLine);
  WhiteList(const WhiteList&) = delete;
  WhiteList& operator=(const WhiteList&) = delete;

  // At most once a second: reloads the list when a file changed, appeared or vanished.
  void Update();
  std::shared_mutex& Mutex() { return mu_; }

 private:
  void reload();
  bool isNeedUpdate();

  std::shared_mutex mu_;
  // path -> modification time of the last successful read (nullopt: never read).
  // Used only by the token holder, and by the constructor.
  std::map<std::string, std::optional<int64_t>> file_;
  OneSlotQueue<TimePoint> lastCheckTime_;  // holds the token while no check runs
  ResetHandler ResetHandler_;
  NumberedLineHandler LoadLineHandler_;
};

}  // namespace zlk::whitelist
