// The process-wide structured logger: seven levels, typed fields, hooks that see every
// entry of the levels they ask for, output to standard error or a file, switchable at
// run time. Lines are key=value text (see format.hpp), coloured when the output is a terminal.
// Thread-safety: every operation is safe from any thread. Hooks run in the logging thread,
// outside the output lock, so a slow hook delays only the task that logs.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace zlk::log {

// Most severe first, so a smaller value is more severe.
enum class Level : int { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

std::string_view LevelName(Level level);
// All seven levels, most severe first.
const std::vector<Level>& AllLevels();

// A record with a text form of its own (a peer process, a user record, ...). Hooks may
// look for concrete types with dynamic_cast.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string Text() const = 0;
};

using StringMap = std::map<std::string, std::string>;
using Value = std::variant<std::string, int64_t, uint64_t, bool, double, zlk::Error, std::vector<std::string>,
                           StringMap, std::shared_ptr<const Object>>;

// Turns common C++ values into a field value without ambiguity.
template <class T>
Value MakeValue(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return Value(std::in_place_type<bool>, v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Value(std::in_place_type<int64_t>, static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    return Value(std::in_place_type<uint64_t>, static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value(std::in_place_type<double>, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return Value(std::in_place_type<std::string>, std::string(std::string_view(v)));
  } else if constexpr (std::is_convertible_v<D, std::shared_ptr<const Object>>) {
    return Value(std::in_place_type<std::shared_ptr<const Object>>, std::forward<T>(v));
  } else {
    return Value(std::forward<T>(v));
  }
}

// The default text form of a value: decimal integers, true/false, an error's message,
// lists as [a b], maps as map[k:v].
std::string ValueText(const Value& v);

struct Field {
  std::string key;
  Value value;
};

struct Entry {
  Level level = Level::Info;
  TimePoint time;
  std::string message;
  std::vector<Field> fields;
  // The field of that key, or nullptr.
  const Field* Find(std::string_view key) const;
};

class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual void Fire(const Entry& entry) = 0;
};

// Where lines go. The logger keeps a shared reference, so an output stays open while
// a line is being written to it even if it was just replaced.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view line) = 0;
  virtual bool IsTerminal() const = 0;
};

// Standard error (not owned, never closed).
std::shared_ptr<Output> StderrOutput();
// A file descriptor that the output owns and closes when released.
std::shared_ptr<Output> FdOutput(int fd);

// Opens the log file at `path` for appending, creating it if missing. The file is private
// to its owner (0600, whatever the umask, an existing file included): it names accounts
// and addresses. A symbolic link in its place is refused, so a link planted there cannot
// make the agent append to, or change the mode of, another file. Errors read
// "open PATH: reason".
Result<int> OpenLogFile(const std::string& path);

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);
void SetOutput(std::shared_ptr<Output> out);
std::shared_ptr<Output> GetOutput();
void AddHook(std::shared_ptr<Hook> hook);
void ClearHooksForTest();
// What fatal calls after writing its line; the default ends the process with status 1.
void SetExitForTest(void (*exitFn)(int));

// Writes the entry if its level passes, fires the hooks, and ends the process on fatal.
void Write(Entry entry);

// Holds back every entry below fatal that the constructing thread writes while it lives
// (other threads log as usual), so that they can be written later, where they belong:
// a reload reads the new configuration while the old agent still logs to its file, and
// the new configuration's warnings are written once that agent has stopped. Whatever is
// still held when it ends is written then. Not nestable on one thread.
class HoldBack {
 public:
  HoldBack();
  ~HoldBack();
  HoldBack(const HoldBack&) = delete;
  HoldBack& operator=(const HoldBack&) = delete;
  // Holds no more, and hands over the entries held so far, in their order, unwritten
  // (log::Write writes each later).
  std::vector<Entry> Take();

 private:
  std::vector<Entry> held_;
  bool active_ = true;
};

// Builds an entry's fields, then logs it at one of the levels.
class Fields {
 public:
  Fields() = default;
  template <class T>
  Fields&& With(std::string key, T&& value) && {
    fields_.push_back(Field{std::move(key), MakeValue(std::forward<T>(value))});
    return std::move(*this);
  }
  template <class T>
  Fields& With(std::string key, T&& value) & {
    fields_.push_back(Field{std::move(key), MakeValue(std::forward<T>(value))});
    return *this;
  }
  // The field "error".
  Fields&& WithError(const zlk::Error& err) && { return std::move(*this).With("error", err); }

  template <class... A>
  void Log(Level level, fmt::format_string<A...> f, A&&... a) {
    if (!Enabled(level) && level > Level::Fatal) return;
    emit(level, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Panic(fmt::format_string<A...> f, A&&... a) {
    Log(Level::Panic, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Fatal(fmt::format_string<A...> f, A&&... a) {
    Log(Level::Fatal, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Error(fmt::format_string<A...> f, A&&... a) {
    Log(Level::Error, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Warning(fmt::format_string<A...> f, A&&... a) {
    Log(Level::Warning, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Info(fmt::format_string<A...> f, A&&... a) {
    Log(Level::Info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Debug(fmt::format_string<A...> f, A&&... a) {
    Log(Level::Debug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Trace(fmt::format_string<A...> f, A&&... a) {
    Log(Level::Trace, f, std::forward<A>(a)...);
  }

 private:
  void emit(Level level, std::string message);
  std::vector<Field> fields_;
};

template <class T>
Fields With(std::string key, T&& value) {
  return Fields().With(std::move(key), std::forward<T>(value));
}
inline Fields WithError(const zlk::Error& err) {
  return Fields().WithError(err);
}

template <class... A>
void Panic(fmt::format_string<A...> f, A&&... a) {
  Fields().Panic(f, std::forward<A>(a)...);
}
template <class... A>
void Fatal(fmt::format_string<A...> f, A&&... a) {
  Fields().Fatal(f, std::forward<A>(a)...);
}
template <class... A>
void Error(fmt::format_string<A...> f, A&&... a) {
  Fields().Error(f, std::forward<A>(a)...);
}
template <class... A>
void Warning(fmt::format_string<A...> f, A&&... a) {
  Fields().Warning(f, std::forward<A>(a)...);
}
template <class... A>
void Info(fmt::format_string<A...> f, A&&... a) {
  Fields().Info(f, std::forward<A>(a)...);
}
template <class... A>
void Debug(fmt::format_string<A...> f, A&&... a) {
  Fields().Debug(f, std::forward<A>(a)...);
}
template <class... A>
void Trace(fmt::format_string<A...> f, A&&... a) {
  Fields().Trace(f, std::forward<A>(a)...);
}

}  // namespace zlk::log

// Errors print their message, so "%v"-style messages are fmt::format("...{}", err).
template <>
struct fmt::formatter<zlk::Error> : fmt::formatter<std::string_view> {
  auto format(const zlk::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
