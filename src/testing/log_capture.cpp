/*
 * Swaps an in-memory sink into the logger on construction and puts the earlier output and level
 * back on destruction, so captures that overlap must end in reverse order.
 */
#include "testing/log_capture.hpp"

namespace zlk::testing {

class LogCapture::Sink final : public log::Output {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  bool IsTerminal() const override { return false; }
  mutable std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
};

// The old output and level are read in the initializer list, before the body replaces them.
LogCapture::LogCapture(log::Level level)
    : sink_(std::make_shared<Sink>()), previous_(log::GetOutput()), previousLevel_(log::GetLevel()) {
  log::SetOutput(sink_);
  log::SetLevel(level);
}

LogCapture::~LogCapture() {
  log::SetOutput(previous_);
  log::SetLevel(previousLevel_);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

std::string LogCapture::Text() const {
  std::string out;
  // Lines() returns a copy, so mu is not held while the text is joined.
  for (const auto& l : Lines()) out += l;
  return out;
}

bool LogCapture::Contains(std::string_view needle) const { return Text().find(needle) != std::string::npos; }

void LogCapture::Clear() {
  std::lock_guard lock(sink_->mu);
  sink_->lines.clear();
}

}  // namespace zlk::testing
