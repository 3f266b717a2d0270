/*
 * Takes a check from address text to verdict. checkRBLWithTTL fixes the deadline and walks the
 * zones; for each one rblLookupIP parses the address and query puts an A and an AAAA question to
 * the server, judging each answer as RunExchanges reports it. A zone that does not list the
 * address comes back as an error with a cache time, so the walk goes on past errors, keeping the
 * smallest TTL and the latest error.
 */
#include "rbl/lookup.hpp"

#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "base/ip.hpp"
#include "rbl/lookup_error.hpp"
#include "rbl/message.hpp"

namespace zlk::rbl {
namespace {

// A mapped address is ten zero bytes, ff ff, then the four IPv4 bytes; the size test comes first
// so that memcmp never reads past a shorter span.
bool isMappedV4(std::span<const uint8_t> ip) {
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.size() == 16 && std::memcmp(ip.data(), prefix, 12) == 0;
}

// The 16-byte form (IPv4 as IPv4-mapped); nullopt for anything else, zoned IPv6 included.
std::optional<std::array<uint8_t, 16>> parseIP(const std::string& text) {
  if (auto addr = ParseIP(text)) return addr->bytes;
  return std::nullopt;
}

Error notFound(const std::string& name, const std::string& server) {
  return LookupError{kNoSuchHost, name, server, false, true}.ToError();
}

}  // namespace

std::string ReverseIP(std::span<const uint8_t> ip) {
  if (ip.size() == 4 || isMappedV4(ip)) {
    auto v4 = ip.last(4);
    return std::to_string(v4[3]) + "." + std::to_string(v4[2]) + "." + std::to_string(v4[1]) + "." +
           std::to_string(v4[0]);
  }
  if (ip.size() != 16) return "";
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // 32 hex digits and 31 dots make 63 characters.
  out.reserve(63);
  // The test comes before the decrement, so the body sees 15 down to 0 and the unsigned index does
  // not wrap there. The low nibble goes first: a last byte of 0x01 starts the name with "1.0".
  for (size_t i = ip.size(); i-- > 0;) {
    if (!out.empty()) out += '.';
    out += digits[ip[i] & 0x0f];
    out += '.';
    out += digits[ip[i] >> 4];
  }
  return out;
}

std::string QueryName(const std::string& reversed, const std::string& zone) {
  std::string name = reversed + "." + zone;
  // The joining dot keeps name non-empty, so back() is valid even for empty arguments.
  if (name.back() != '.') name += '.';
  return name;
}

void query(SteadyTime deadline, const std::string& server, const std::string& zone,
           const std::string& reversed, Result& r) {
  const std::string name = QueryName(reversed, zone);
  r.Error = false;
  r.Listed = false;
  r.TTL = std::chrono::seconds(0);
  auto settleError = [&](Error err, std::chrono::seconds ttl) {
    r.Error = true;
    r.TTL = ttl;
    r.ErrorType = std::move(err);
  };
  if (server.empty()) {
    return settleError(LookupError{"no RBL nameserver configured", name, "", false, false}.ToError(),
                       std::chrono::seconds(0));
  }
  // A failure before anything is sent is the same failure for both types.
  auto setupFailure = [&](const Error& err) {
    // With a transport error given, classifyRBLAnswer sets err before it looks at the reply or the
    // type, so value() cannot throw and kTypeA is only a filler.
    settleError(classifyRBLAnswer(nullptr, err, name, server, kTypeA).err.value(), std::chrono::seconds(0));
  };
  auto addr = ResolveServer(server, deadline);
  if (!addr) return setupFailure(addr.error());

  static constexpr uint16_t types[2] = {kTypeA, kTypeAAAA};
  // Exchange cannot be copied or moved, hence the pointers. Both are built before either starts,
  // so a failed build sends nothing.
  std::unique_ptr<Exchange> ex[2];
  for (int i = 0; i < 2; ++i) {
    // IDs come from the system's random source, so a third party cannot guess them.
    auto msg = BuildQuery(name, types[i], static_cast<uint16_t>(arc4random() & 0xffff));
    if (!msg) return setupFailure(msg.error());
    ex[i] = std::make_unique<Exchange>(std::move(*msg), *addr);
  }
  for (auto& e : ex) {
    // Resolving the server or an earlier zone may have used up the time; the exchange then ends as
    // a time-out without sending.
    if (std::chrono::steady_clock::now() >= deadline) {
      e->Abort(Error::Timeout());
    } else {
      e->Start();
    }
  }

  std::optional<rblAnswer> answers[2];
  bool settled = false;
  Exchange* const all[2] = {ex[0].get(), ex[1].get()};
  RunExchanges(all, deadline, [&](size_t i) {
    rblAnswer a = classifyRBLAnswer(ex[i]->Reply().get(), ex[i]->Err(), name, server, types[i]);
    if (a.listed) {
      r.Listed = true;
      r.TTL = a.ttl;
      settled = true;
    } else if (i == 0 && a.nx) {
      // NXDOMAIN for A settles the zone; the AAAA answer is not awaited.
      settleError(notFound(name, server), a.ttl);
      settled = true;
    }
    // A failed answer is stored but does not settle the zone, because the other type may still
    // list the address.
    answers[i] = std::move(a);
    return !settled;
  });
  // A settled zone may have only one answer, so the dereferences below must stay behind this
  // return.
  if (settled) return;
  // Both answers are in and neither listed the address.
  const rblAnswer& a = *answers[0];
  const rblAnswer& aaaa = *answers[1];
  // A failure outranks the other type's "not listed", and A's failure outranks AAAA's. TTL 0 gives
  // a failure no cache time.
  if (a.err) return settleError(*a.err, std::chrono::seconds(0));
  if (aaaa.err) return settleError(*aaaa.err, std::chrono::seconds(0));
  settleError(notFound(name, server), std::min(a.ttl, aaaa.ttl));
}

ZoneLookup rblLookupIP(SteadyTime deadline, const std::string& server, const std::string& zone,
                       const std::string& ip) {
  ZoneLookup out{zone, ip, {}};
  auto bytes = parseIP(ip);
  if (!bytes) return out;
  Result r;
  r.Address = ip;
  query(deadline, server, zone, ReverseIP(*bytes), r);
  out.results.push_back(std::move(r));
  return out;
}

CheckOutcome checkRBLWithTTL(const std::string& server, const std::vector<std::string>& zones,
                             const std::string& ip, std::chrono::nanoseconds timeout) {
  CheckOutcome out;
  if (ip.empty() || ip == "127.0.0.1") return out;
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::chrono::seconds> ttl;
  for (const auto& zone : zones) {
    ZoneLookup found = rblLookupIP(deadline, server, zone, ip);
    // Text that is not an address is skipped for each zone, which leaves the outcome at its
    // defaults.
    if (found.results.empty()) continue;
    const Result& r = found.results.front();
    if (!r.Error) return CheckOutcome{true, r.TTL, std::nullopt, zone};
    // Zones with 600 s and 120 s give 120 s; a failed zone brings 0 and so pulls the whole result
    // to 0.
    ttl = ttl ? std::min(*ttl, r.TTL) : r.TTL;
    out.err = r.ErrorType;
  }
  out.ttl = ttl.value_or(std::chrono::seconds(0));
  return out;
}

}  // namespace zlk::rbl
