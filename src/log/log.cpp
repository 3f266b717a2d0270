#include "log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/fd.hpp"
#include "log/format.hpp"

namespace zlk::log {

namespace {

class FdOut final : public Output {
 public:
  FdOut(int fd, bool owned) : fd_(fd), owned_(owned ? fd : -1), tty_(isatty(fd) == 1) {}
  void Write(std::string_view line) override {
    // One write per line keeps lines whole when several processes append to one file.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to report a failing log output
      line.remove_prefix(static_cast<size_t>(n));
    }
  }
  bool IsTerminal() const override { return tty_; }

 private:
  int fd_;
  OwnedFd owned_;  // holds fd_ when this output closes it
  bool tty_;
};

struct State {
  std::atomic<int> level{static_cast<int>(Level::Info)};
  std::shared_mutex mu;                      // guards out and hooks
  std::shared_ptr<Output> out;               // guarded by mu
  std::vector<std::shared_ptr<Hook>> hooks;  // guarded by mu
  std::mutex writeMu;                        // serialises writes to the output
  std::atomic<void (*)(int)> exitFn{&std::_Exit};
};

State& state() {
  static State* s = [] {
    auto* st = new State();  // never destroyed: logging may happen during exit
    st->out = StderrOutput();
    return st;
  }();
  return *s;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

const std::vector<Level>& AllLevels() {
  static const std::vector<Level> all = {Level::Panic, Level::Fatal, Level::Error, Level::Warning,
                                         Level::Info,  Level::Debug, Level::Trace};
  return all;
}

std::string ValueText(const Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const zlk::Error& e) const { return e.Message(); }
    std::string operator()(const std::vector<std::string>& l) const {
      return fmt::format("[{}]", fmt::join(l, " "));
    }
    std::string operator()(const StringMap& m) const {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, val] : m) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + val;
      }
      return out + "]";
    }
    std::string operator()(const std::shared_ptr<const Object>& o) const { return o ? o->Text() : "<nil>"; }
  };
  return std::visit(Visitor{}, v);
}

const Field* Entry::Find(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

std::shared_ptr<Output> StderrOutput() {
  static std::shared_ptr<Output> out = std::make_shared<FdOut>(2, false);
  return out;
}

std::shared_ptr<Output> FdOutput(int fd) {
  return std::make_shared<FdOut>(fd, true);
}

Result<int> OpenLogFile(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) return Fail(zlk::Error::Wrap("open " + path, zlk::Error::FromErrno(errno)));
  // O_CREAT's mode applies only to a new file, and the umask may take bits from it.
  struct stat st;
  if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) {
    if (::fchmod(fd.Get(), 0600) != 0) {
      return Fail(zlk::Error::Wrap("chmod " + path, zlk::Error::FromErrno(errno)));
    }
  }
  return fd.Release();
}

void SetLevel(Level level) {
  state().level.store(static_cast<int>(level));
}
Level GetLevel() {
  return static_cast<Level>(state().level.load());
}
bool Enabled(Level level) {
  return static_cast<int>(level) <= state().level.load(std::memory_order_relaxed);
}

void SetOutput(std::shared_ptr<Output> out) {
  std::unique_lock lock(state().mu);
  state().out = std::move(out);
}

std::shared_ptr<Output> GetOutput() {
  std::shared_lock lock(state().mu);
  return state().out;
}

void AddHook(std::shared_ptr<Hook> hook) {
  std::unique_lock lock(state().mu);
  state().hooks.push_back(std::move(hook));
}

void ClearHooksForTest() {
  std::unique_lock lock(state().mu);
  state().hooks.clear();
}

void SetExitForTest(void (*exitFn)(int)) {
  state().exitFn.store(exitFn ? exitFn : &std::_Exit);
}

namespace {
thread_local std::vector<Entry>* t_held = nullptr;
}  // namespace

HoldBack::HoldBack() {
  t_held = &held_;
}

HoldBack::~HoldBack() {
  for (Entry& e : Take()) Write(std::move(e));
}

std::vector<Entry> HoldBack::Take() {
  if (active_) {
    active_ = false;
    t_held = nullptr;
  }
  return std::exchange(held_, {});
}

void Write(Entry entry) {
  if (t_held != nullptr && entry.level > Level::Fatal) {
    t_held->push_back(std::move(entry));
    return;
  }
  State& st = state();
  std::shared_ptr<Output> out;
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    std::shared_lock lock(st.mu);
    out = st.out;
    hooks = st.hooks;
  }
  if (Enabled(entry.level)) {
    std::string line = out->IsTerminal() ? FormatTerminal(entry) : FormatLine(entry);
    {
      std::lock_guard lock(st.writeMu);
      out->Write(line);
    }
    for (const auto& h : hooks) {
      for (Level l : h->Levels()) {
        if (l == entry.level) {
          h->Fire(entry);
          break;
        }
      }
    }
  }
  if (entry.level == Level::Fatal) st.exitFn.load()(1);
  if (entry.level == Level::Panic) std::abort();
}

void Fields::emit(Level level, std::string message) {
  Write(Entry{level, CurrentClock().Now(), std::move(message), std::move(fields_)});
}

}  // namespace zlk::log
