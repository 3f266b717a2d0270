// Whether a recorded instant still counts within a period, for the crash and failure
// records. Async-signal-safe: the crash handler calls it.
#pragma once

#include <cstdint>

namespace zlk::lifecycle {

// now - t < period, in 128 bits: a record file may hold any int64, so the difference may not fit.
inline bool WithinPeriod(int64_t now, int64_t t, int64_t period) {
  return static_cast<__int128>(now) - static_cast<__int128>(t) < static_cast<__int128>(period);
}

}  // namespace zlk::lifecycle
