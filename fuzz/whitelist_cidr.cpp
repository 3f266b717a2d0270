// Addresses, CIDR prefixes and the prefix set behind the account/IP whitelist. The input
// is text: blank-separated words; those with a "/" are prefixes that go into the set,
// the others are addresses that are both inserted (as host prefixes, when the word starts
// with "+") and asked about. Invariants:
// - a parsed address written by inet_ntop parses back to itself; a parsed prefix has its
//   host bits cleared, a length within its family, and survives being written again;
// - the set answers exactly as a plain list of the inserted prefixes would, for every
//   word and for the neighbours of the inserted prefixes (each prefix bit flipped in turn).
#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "whitelist/cidr.hpp"

namespace wl = zlk::whitelist;

namespace {

std::string text(const wl::IPAddr& a) {
  char buf[INET6_ADDRSTRLEN];
  const bool ok = a.Is4() ? inet_ntop(AF_INET, &a.bytes[12], buf, sizeof buf) != nullptr
                          : inet_ntop(AF_INET6, a.bytes.data(), buf, sizeof buf) != nullptr;
  FUZZ_CHECK(ok);
  return buf;
}

int bitAt(const wl::IPAddr& a, int i) {
  return (a.bytes[i / 8] >> (7 - i % 8)) & 1;
}

// Whether `p` covers `a`, from the definition: the first p.bits bits of the family's
// part of the address agree.
bool covers(const wl::Prefix& p, const wl::IPAddr& a) {
  if (p.addr.Is4() != a.Is4()) return false;
  const int start = a.Is4() ? 96 : 0;
  const int end = start + p.bits;
  int i = start;
  for (; i + 8 <= end; i += 8) {
    if (p.addr.bytes[i / 8] != a.bytes[i / 8]) return false;
  }
  for (; i < end; ++i) {
    if (bitAt(p.addr, i) != bitAt(a, i)) return false;
  }
  return true;
}

void checkPrefix(const wl::Prefix& p) {
  const int width = p.addr.Is4() ? 32 : 128;
  FUZZ_CHECK(p.bits >= 0 && p.bits <= width);
  const int start = 128 - width;
  for (int i = start + p.bits; i < 128; ++i) FUZZ_CHECK(bitAt(p.addr, i) == 0);
  auto again = wl::ParseCIDR(text(p.addr) + "/" + std::to_string(p.bits));
  FUZZ_CHECK(again.has_value() && again->addr == p.addr && again->bits == p.bits);
}

}  // namespace

// Prefixes beyond this many are parsed and checked but not inserted: the model answers
// each query by a scan of every inserted prefix, and a set of a few dozen prefixes
// already takes the trie through all its shapes.
constexpr size_t kMaxInserted = 64;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<wl::Prefix> inserted;
  std::vector<wl::IPAddr> queries;
  wl::PrefixSet set;

  size_t i = 0;
  while (i < in.size()) {
    while (i < in.size() && (in[i] == ' ' || in[i] == '\n' || in[i] == '\t')) ++i;
    const size_t start = i;
    while (i < in.size() && in[i] != ' ' && in[i] != '\n' && in[i] != '\t') ++i;
    std::string_view word = in.substr(start, i - start);
    if (word.empty()) continue;
    if (word.find('/') != std::string_view::npos) {
      if (auto p = wl::ParseCIDR(word)) {
        checkPrefix(*p);
        if (inserted.size() < kMaxInserted) {
          set.Insert(*p);
          inserted.push_back(*p);
        }
      }
      continue;
    }
    const bool insert = word.front() == '+';
    if (insert) word.remove_prefix(1);
    if (auto a = wl::ParseIP(word)) {
      auto back = wl::ParseIP(text(*a));
      FUZZ_CHECK(back.has_value() && *back == *a);
      if (insert && inserted.size() < kMaxInserted) {
        const wl::Prefix host = wl::HostPrefix(*a);
        set.Insert(host);
        inserted.push_back(host);
      }
      queries.push_back(*a);
    }
  }

  // The neighbours of the first prefixes: each bit of the prefix flipped, and the first
  // host bit (flipping later host bits only gives addresses inside the prefix again). A
  // cap keeps long inputs from costing time squared in their length.
  constexpr size_t kNeighbourPrefixes = 4;
  for (size_t k = 0; k < inserted.size(); ++k) {
    const wl::Prefix& p = inserted[k];
    queries.push_back(p.addr);
    if (k >= kNeighbourPrefixes) continue;
    const int start = p.addr.Is4() ? 96 : 0;
    for (int b = start; b < 128 && b <= start + p.bits; ++b) {
      wl::IPAddr n = p.addr;
      n.bytes[b / 8] ^= static_cast<uint8_t>(0x80 >> (b % 8));
      queries.push_back(n);
    }
  }
  for (const auto& q : queries) {
    bool want = false;
    for (const auto& p : inserted) want = want || covers(p, q);
    if (set.Contains(q) != want) std::fprintf(stderr, "Contains(%s) != %d\n", text(q).c_str(), want);
    FUZZ_CHECK(set.Contains(q) == want);
  }
  return 0;
}
