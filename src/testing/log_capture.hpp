// Captures the logger's lines for the life of the object: the output is replaced by a
// buffer and the level set (trace unless told otherwise); both are put back afterwards.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace zlk::testing {

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  std::string Text() const;
  // True when some line contains `needle`.
  bool Contains(std::string_view needle) const;
  void Clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<log::Output> previous_;
  log::Level previousLevel_;
};

}  // namespace zlk::testing
