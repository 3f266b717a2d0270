#include "whitelist/whitelist.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings.hpp"

namespace zlk::whitelist {

namespace {

int64_t mtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

Error pathError(std::string_view op, const std::string& path, int err) {
  return Error::Wrap(std::string(op) + " " + path, Error::FromErrno(err));
}

void emitLine(std::string_view line, uint32_t& number, const NumberedLineHandler& loadLine) {
  ++number;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = TrimSpace(line);
  if (!line.empty()) loadLine(line, number);
}

// Splits `fd`'s content into lines; a line longer than the limit stops the reading.
Status readLines(int fd, const std::string& path, const NumberedLineHandler& loadLine) {
  uint32_t number = 0;
  std::string pending;  // the start of a line whose end has not been read yet
  char buf[kReadChunkBytes];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(pathError("read", path, errno));
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    for (;;) {
      const size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) break;
      if (pending.size() + lf + 1 > kMaxLineBytes) return Fail(Error("read " + path + ": token too long"));
      if (pending.empty()) {
        emitLine(chunk.substr(0, lf), number, loadLine);
      } else {
        pending.append(chunk.substr(0, lf));
        emitLine(pending, number, loadLine);
        pending.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
    pending.append(chunk);
    // Even if a line end came next, the line would no longer fit.
    if (pending.size() >= kMaxLineBytes) return Fail(Error("read " + path + ": token too long"));
  }
  emitLine(pending, number, loadLine);
  return Ok();
}

}  // namespace

Result<int64_t> readWhiteList(const std::string& path, const LoadLineHandler& loadLine) {
  return readWhiteList(path,
                       NumberedLineHandler([&loadLine](std::string_view line, uint32_t) { loadLine(line); }));
}

Result<int64_t> readWhiteList(const std::string& path, const NumberedLineHandler& loadLine) {
  // O_NONBLOCK so that a FIFO put in the file's place cannot block the open forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(pathError("open", path, errno));
  struct stat st;
  Result<int64_t> out;
  if (::fstat(fd, &st) != 0) {
    out = Fail(pathError("stat", path, errno));
  } else if (!S_ISREG(st.st_mode)) {
    out = Fail(Error("read " + path + ": not a regular file"));
  } else if (auto s = readLines(fd, path, loadLine); !s) {
    out = Fail(s.error());
  } else {
    out = mtimeNanos(st);
  }
  ::close(fd);
  return out;
}

WhiteList::WhiteList(std::vector<std::string> files, ResetHandler reset, LoadLineHandler loadLine)
    : WhiteList(std::move(files), std::move(reset),
                NumberedLineHandler(
                    [load = std::move(loadLine)](std::string_view line, uint32_t) { load(line); })) {}

WhiteList::WhiteList(std::vector<std::string> files, ResetHandler reset, NumberedLineHandler loadLine)
    : ResetHandler_(std::move(reset)), LoadLineHandler_(std::move(loadLine)) {
  for (auto& f : files) file_.emplace(std::move(f), std::nullopt);
  reload();
  lastCheckTime_.TrySend(CurrentClock().Now());
}

void WhiteList::reload() {
  ResetHandler_();
  for (auto& [path, recorded] : file_) {
    // A failed read keeps the recorded time, so the file is looked at again next time.
    if (auto mtime = readWhiteList(path, LoadLineHandler_)) recorded = *mtime;
  }
}

bool WhiteList::isNeedUpdate() {
  for (const auto& [path, recorded] : file_) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (recorded) return true;  // it was read before and has gone
      continue;
    }
    if (!recorded || *recorded != mtimeNanos(st)) return true;
  }
  return false;
}

void WhiteList::Update() {
  std::optional<TimePoint> last = lastCheckTime_.TryReceive();
  if (!last) return;  // another caller is checking
  const TimePoint now = CurrentClock().Now();
  if (now < *last + std::chrono::seconds(1)) {
    lastCheckTime_.TrySend(*last);
    return;
  }
  if (isNeedUpdate()) {
    std::unique_lock lock(mu_);
    reload();
  }
  lastCheckTime_.TrySend(now);
}

}  // namespace zlk::whitelist
