// The whitelist files: the line reader and the account and account/IP lists built from
// it. The first input byte picks the list (bit 0 clear: accounts, set: account/IP pairs)
// and, with bit 1 set, lets the byte 0xff followed by a count n in the rest stand for the
// byte before it repeated n * 64 times, so short inputs reach long lines and the
// reader's buffer edges (up to a file a little over the line limit; without the bit the
// runs stay small and fast). The rest is the file, a memory file named through
// /proc/self/fd. Invariants:
// - the reader passes on exactly the trimmed, non-empty lines, and stops with an error at
//   the first line of 65536 bytes or more (the lines before it passed on);
// - every listed account is in the account list, and so is root;
// - every address or prefix listed for an account covers that address (the prefix's
//   first address) for that account.
#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.hpp"
#include "fuzz_check.hpp"
#include "whitelist/cidr.hpp"
#include "whitelist/lists.hpp"
#include "whitelist/whitelist.hpp"

namespace wl = zlk::whitelist;

namespace {

// Room for one line over the limit and a little more; larger files only slow the run.
constexpr size_t kMaxFileBytes = wl::kMaxLineBytes + 4096;

std::string expand(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (static_cast<unsigned char>(in[i]) == 0xff && i + 1 < in.size() && !out.empty() &&
        out.size() < kMaxFileBytes) {
      out.append(static_cast<size_t>(static_cast<unsigned char>(in[i + 1])) * 64, out.back());
      ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

struct Lines {
  std::vector<std::string> lines;
  bool tooLong = false;
};

// The reader's rules, written plainly.
Lines linesModel(std::string_view file) {
  Lines out;
  for (;;) {
    const size_t lf = file.find('\n');
    const std::string_view line = file.substr(0, lf);
    if (line.size() >= wl::kMaxLineBytes) {
      out.tooLong = true;
      return out;
    }
    const std::string_view t = zlk::TrimSpace(line);
    if (!t.empty()) out.lines.emplace_back(t);
    if (lf == std::string_view::npos) return out;
    file.remove_prefix(lf + 1);
  }
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string addrText(const wl::IPAddr& a) {
  char buf[INET6_ADDRSTRLEN];
  if (a.Is4()) {
    FUZZ_CHECK(inet_ntop(AF_INET, &a.bytes[12], buf, sizeof buf) != nullptr);
  } else {
    FUZZ_CHECK(inet_ntop(AF_INET6, a.bytes.data(), buf, sizeof buf) != nullptr);
  }
  return buf;
}

void checkUsers(const std::string& path, const Lines& model) {
  wl::UserWhiteList list(path);
  FUZZ_CHECK(list.In("root"));
  for (const auto& line : model.lines) FUZZ_CHECK(list.In(line));
  bool listed = false;
  for (const auto& line : model.lines) listed = listed || line == "nobody-listed";
  FUZZ_CHECK(list.In("nobody-listed") == listed);
}

void checkUserIPs(const std::string& path, const Lines& model) {
  wl::UserIPWhiteList list(path);
  for (const auto& line : model.lines) {
    const auto f = fields(line);
    if (f.size() < 2) continue;
    const std::string user(f[0]);
    for (size_t i = 1; i < f.size(); ++i) {
      if (f[i].find('/') != std::string_view::npos) {
        if (auto p = wl::ParseCIDR(f[i])) FUZZ_CHECK(list.In(user, addrText(p->addr)));
      } else if (wl::ParseIP(f[i])) {
        FUZZ_CHECK(list.In(user, f[i]));
      }
    }
  }
  FUZZ_CHECK(!list.In("", "not an address"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("whitelist", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  FUZZ_CHECK(fd >= 0);
  if (size == 0) return 0;
  const bool pairs = data[0] & 1;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string file = (data[0] & 2) ? expand(rest) : std::string(rest);
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  FUZZ_CHECK(pwrite(fd, file.data(), file.size(), 0) == static_cast<ssize_t>(file.size()));

  const Lines model = linesModel(file);
  std::vector<std::string> got;
  auto read = wl::readWhiteList(path, [&](std::string_view line) { got.emplace_back(line); });
  FUZZ_CHECK(read.has_value() == !model.tooLong);
  if (!read) FUZZ_CHECK(read.error().Message().ends_with("token too long"));
  if (got != model.lines) {
    std::fprintf(stderr, "reader gave %zu lines, model %zu\n", got.size(), model.lines.size());
  }
  FUZZ_CHECK(got == model.lines);

  if (pairs) {
    checkUserIPs(path, model);
  } else {
    checkUsers(path, model);
  }
  return 0;
}
