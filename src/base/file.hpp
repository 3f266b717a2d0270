// Reading a whole small file (configuration, key, account and OS documents) with the error
// texts the log lines expect: "open PATH: <system error>", "read PATH: <system error>".
// Thread-safety: pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "base/error.hpp"

namespace zlk {

// The file's bytes. A file longer than `maxBytes` fails with "read PATH: file larger than
// N bytes" after reading at most one buffer past the limit, so a huge or endless file (a
// device, a FIFO fed forever) cannot exhaust memory.
Result<std::string> ReadWholeFile(const std::string& path,
                                  size_t maxBytes = std::numeric_limits<size_t>::max());

// As ReadWholeFile, but a symbolic link as the last part of `path` is refused (ELOOP): for
// a file that a root process rewrites, a link planted in its place must not redirect it.
Result<std::string> ReadWholeFileNoFollow(const std::string& path,
                                          size_t maxBytes = std::numeric_limits<size_t>::max());

}  // namespace zlk
