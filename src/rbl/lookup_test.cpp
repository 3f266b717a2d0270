/*
 * Tests the lookup mostly by running real checks against a scripted DNS server. A test supplies a
 * function from query to action, passes the server's address to checkRBLWithTTL, then compares the
 * outcome and often the queries the server recorded. Small helpers build the usual replies, and
 * the resolver tests install their own resolver for the length of the test. Error texts are
 * compared in full, so a change of wording in the lookup code shows up here.
 */
#include "rbl/lookup.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <future>

#include "base/strings.hpp"
#include "platform/bounded_lookup.hpp"
#include "platform/resolver.hpp"
#include "rbl/counters.hpp"
#include "rbl/lookup_error.hpp"
#include "rbl/test_dns_peer.hpp"
#include "testing/fake_clock.hpp"
#include "testing/silent_resolver.hpp"

// Designated initializers leave the other members at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zlk::rbl {
namespace {

using namespace std::chrono_literals;
using testing::Action;
using testing::BuildReply;
using testing::DnsQuery;
using testing::ReplySpec;
using testing::ScriptedDnsServer;

constexpr const char* kName = "10.2.0.192.bl.example.";
// TTL 3600 and a last field, MINIMUM, of 900: the smaller one counts, so this record yields 900 s.
const std::string kSOA = "bl.example. 3600 IN SOA ns.bl.example. host.bl.example. 1 3600 600 86400 900";

std::vector<uint8_t> bytesOf(const char* text) {
  std::vector<uint8_t> out(16);
  if (inet_pton(AF_INET6, text, out.data()) == 1) return out;
  out.resize(4);
  inet_pton(AF_INET, text, out.data());
  return out;
}

Action reply(const DnsQuery& q, ReplySpec s, std::chrono::milliseconds delay = 0ms) {
  return Action{BuildReply(q, s), delay};
}
// No reply at all: a check that needs this answer can end only at its deadline.
Action silence() {
  return Action{std::nullopt, 0ms};
}
// Code 3 is NXDOMAIN; the SOA in the authority section carries the negative cache time.
ReplySpec nx(std::string soa = kSOA) {
  return ReplySpec{.rcode = 3, .authority = {soa}};
}
// No answer records and no error code: the name exists but has nothing of the type asked.
ReplySpec nodata(std::string soa = kSOA) {
  return ReplySpec{.authority = {soa}};
}

// Puts the two numbers that decide the negative TTL under the test's control: soaWith(300, 900)
// yields 300 s, soaWith(3600, 900) yields 900 s.
std::string soaWith(int ttl, int minimum) {
  return "bl.example. " + std::to_string(ttl) + " IN SOA ns.bl.example. host.bl.example. 1 3600 600 86400 " +
         std::to_string(minimum);
}

// The pointer comes from the error held in the outcome, so tests keep the outcome in a local while
// they use it. Null means no error, or one without a LookupError.
const LookupError* lookupError(const CheckOutcome& o) {
  return o.err ? o.err->As<LookupError>() : nullptr;
}

TEST(ReverseIPTest, Forms) {
  EXPECT_EQ(ReverseIP(bytesOf("192.0.2.10")), "10.2.0.192");
  EXPECT_EQ(ReverseIP(bytesOf("::ffff:192.0.2.10")), "10.2.0.192");
  EXPECT_EQ(ReverseIP(bytesOf("2001:db8::1")),
            "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2");
  // Five bytes are neither address size, so the result is empty.
  EXPECT_EQ(ReverseIP(std::vector<uint8_t>(5, 1)), "");
  EXPECT_EQ(QueryName("10.2.0.192", "bl.example"), kName);
  // A zone written with its final dot must not end up with two.
  EXPECT_EQ(QueryName("10.2.0.192", "bl.example."), kName);
}

TEST(LookupErrorTest, TextAndFlags) {
  LookupError e{"no such host", kName, "198.51.100.53:53", false, true};
  EXPECT_EQ(e.Text(), "lookup 10.2.0.192.bl.example. on 198.51.100.53:53: no such host");
  // Without a server the " on ..." part has to vanish, not leave an empty gap.
  e.server.clear();
  EXPECT_EQ(e.Text(), "lookup 10.2.0.192.bl.example.: no such host");
  Error err = LookupError{"i/o timeout", kName, "s:53", true, false}.ToError();
  EXPECT_TRUE(err.IsTimeout());
  ASSERT_NE(err.As<LookupError>(), nullptr);
  EXPECT_TRUE(err.As<LookupError>()->timeout);
  // Wrapping must not turn a not-listed answer into a time-out.
  EXPECT_FALSE(Error::Wrap("ctx", LookupError{"x", kName, "", false, true}.ToError()).IsTimeout());
}

// One zone, answers scripted per query type.
struct ClassifyCase {
  // One row of the table: the server's script and the outcome expected from a single zone.
  std::string name;
  std::function<Action(const DnsQuery&)> script;
  bool listed;
  std::chrono::seconds ttl;
  // Only the part after "lookup NAME on SERVER", since the server's address is known only once it
  // runs.
  std::string errSuffix;  // "" for no error
  bool notFound = false;
};

TEST(CheckTest, ClassifiesReplies) {
  // Type 1 is A; the only other type the lookup asks for is AAAA, so everything else goes to the
  // second script.
  auto byType = [](std::function<Action(const DnsQuery&)> a, std::function<Action(const DnsQuery&)> aaaa) {
    return [=](const DnsQuery& q) { return q.qtype == 1 ? a(q) : aaaa(q); };
  };
  auto with = [](ReplySpec s) { return [=](const DnsQuery& q) { return reply(q, s); }; };
  // Holds a reply back by 50 ms so that the other type's answer is normally handled first. This
  // matters because a listing, or an NXDOMAIN for A, settles the zone on arrival.
  auto late = [](ReplySpec s) { return [=](const DnsQuery& q) { return reply(q, s, 50ms); }; };
  // The expected TTLs follow from the records: A records with 300 and 120 give 120, the smallest.
  // A CNAME alone is no listing, so the SOA counts: min(3600, 900) = 900. NXDOMAIN for A gives
  // min(600, 900) = 600. When A is empty and AAAA is NXDOMAIN, both are needed: min(300, 120) =
  // 120. Server failures and mismatched replies give 0 and leave notFound false.
  std::vector<ClassifyCase> cases = {
      {"A records, smallest TTL wins",
       byType(with({.answer = {std::string(kName) + " 300 IN A 127.0.0.2",
                               std::string(kName) + " 120 IN A 127.0.0.3"}}),
              late(nx())),
       true, 120s, ""},
      {"AAAA record lists too",
       byType(late(nodata()), with({.answer = {std::string(kName) + " 60 IN AAAA ::2"}})), true, 60s, ""},
      {"A record in the AAAA reply counts",
       byType(late(nodata()), with({.answer = {std::string(kName) + " 70 IN A 127.0.0.2"}})), true, 70s, ""},
      {"CNAME only with SOA",
       with({.answer = {std::string(kName) + " 300 IN CNAME x.example."}, .authority = {soaWith(3600, 900)}}),
       false, 900s, ": no such host", true},
      {"NXDOMAIN for A with SOA", byType(with(nx(soaWith(600, 900))), late(nodata())), false, 600s,
       ": no such host", true},
      {"NXDOMAIN for A without SOA", with({.rcode = 3}), false, 0s, ": no such host", true},
      {"AAAA NXDOMAIN and empty A: smaller TTL",
       byType(with(nodata(soaWith(300, 900))), late(nx(soaWith(120, 900)))), false, 120s, ": no such host",
       true},
      {"SERVFAIL", with({.rcode = 2}), false, 0s, ": server misbehaving"},
      {"REFUSED", with({.rcode = 5}), false, 0s, ": server misbehaving"},
      {"question name differs", with({.questionName = "11.2.0.192.bl.example."}), false, 0s,
       ": reply does not match the question"},
      {"question name differs in case only",
       with(
           {.answer = {std::string(kName) + " 30 IN A 127.0.0.2"}, .questionName = "10.2.0.192.BL.Example."}),
       true, 30s, ""},
      {"question type differs", with({.questionType = 16}), false, 0s, ": reply does not match the question"},
      {"QR bit clear", with({.qr = false}), false, 0s, ": reply does not match the question"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per row keeps one row's script and late replies away from the next.
    ScriptedDnsServer dns(c.script);
    auto out = checkRBLWithTTL(dns.Addr(), {"bl.example"}, "192.0.2.10", 5s);
    EXPECT_EQ(out.listed, c.listed);
    EXPECT_EQ(out.ttl, c.ttl);
    if (c.errSuffix.empty()) {
      EXPECT_FALSE(out.err) << out.err->Message();
      // The checks below need an error to look into.
      continue;
    }
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->Message(), "lookup " + std::string(kName) + " on " + dns.Addr() + c.errSuffix);
    ASSERT_NE(lookupError(out), nullptr);
    EXPECT_EQ(lookupError(out)->notFound, c.notFound);
    // A reply did arrive in each of these rows, so even a useless one must not be counted as a
    // time-out.
    EXPECT_FALSE(lookupError(out)->timeout);
  }
}

TEST(CheckTest, SendsPlainQueriesForBothTypes) {
  ScriptedDnsServer dns([](const DnsQuery& q) { return reply(q, nodata()); });
  // The mapped form must be asked under the IPv4 name, not as 32 nibbles.
  checkRBLWithTTL(dns.Addr(), {"bl.example"}, "::ffff:192.0.2.10", 5s);
  auto qs = dns.Queries();
  // An empty reply settles nothing by itself, so the check has to wait for both types and both
  // queries are recorded.
  ASSERT_EQ(qs.size(), 2u);
  std::set<uint16_t> types;
  for (const auto& q : qs) {
    EXPECT_EQ(q.name, kName);
    types.insert(q.qtype);
    // Flags: only RD; one question; no answer, authority or additional (so no EDNS).
    EXPECT_EQ(HexEncode(std::string(q.wire.begin() + 2, q.wire.begin() + 12)), "01000001000000000000");
    // The message ends with the question's type and class: 0001 for A or 001c (28) for AAAA, then
    // 0001 for IN.
    EXPECT_EQ(HexEncode(std::string(q.wire.end() - 4, q.wire.end())), q.qtype == 1 ? "00010001" : "001c0001");
  }
  EXPECT_EQ(types, (std::set<uint16_t>{1, 28}));
}

TEST(CheckTest, TruncatedReplyIsAskedAgainOverTCPWithTheSameID) {
  ScriptedDnsServer dns([](const DnsQuery& q) {
    // AAAA stays silent, so only the A exchange can produce the listing.
    if (q.qtype != 1) return silence();
    // The UDP reply has the truncation bit and no records; the listing exists only in the TCP
    // reply, so out.listed proves that the second one was used.
    if (!q.tcp) return reply(q, {.tc = true});
    return reply(q, {.answer = {std::string(kName) + " 300 IN A 127.0.0.2"}});
  });
  auto out = checkRBLWithTTL(dns.Addr(), {"bl.example"}, "192.0.2.10", 5s);
  EXPECT_TRUE(out.listed);
  EXPECT_EQ(out.ttl, 300s);
  std::vector<DnsQuery> a;
  for (auto& q : dns.Queries()) {
    if (q.qtype == 1) a.push_back(q);
  }
  // The size is asserted before the elements are read: one query over UDP, then one over TCP.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_FALSE(a[0].tcp);
  EXPECT_TRUE(a[1].tcp);
  EXPECT_EQ(a[0].id, a[1].id);
  // The whole message is compared, not just the ID: the retry must repeat the same bytes.
  EXPECT_EQ(a[0].wire, a[1].wire);
}

TEST(CheckTest, NXDomainForAEndsTheZoneWithoutWaitingForAAAA) {
  // With AAAA silent, the check can finish early only if NXDOMAIN for A is enough.
  ScriptedDnsServer dns(
      [](const DnsQuery& q) { return q.qtype == 1 ? reply(q, nx(soaWith(600, 900))) : silence(); });
  auto start = std::chrono::steady_clock::now();
  auto out = checkRBLWithTTL(dns.Addr(), {"bl.example"}, "192.0.2.10", 30s);
  // Waiting for the AAAA answer would have taken the whole 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(out.listed);
  // min(600, 900) from the SOA in the A reply; the unanswered AAAA query must not lower it to 0.
  EXPECT_EQ(out.ttl, 600s);
  ASSERT_NE(lookupError(out), nullptr);
  EXPECT_TRUE(lookupError(out)->notFound);
}

TEST(CheckTest, SilenceUntilTheDeadlineIsATimeout) {
  // A reply with another ID is not ours and is ignored.
  ScriptedDnsServer dns([](const DnsQuery& q) { return reply(q, {.rcode = 3, .id = uint16_t(q.id + 1)}); });
  // The first zone uses up the 200 ms. The second still runs through the lookup and fails at once
  // as a time-out, so the error below names bl2.example although the server never saw that name.
  auto out = checkRBLWithTTL(dns.Addr(), {"bl.example", "bl2.example"}, "192.0.2.10", 200ms);
  EXPECT_FALSE(out.listed);
  EXPECT_EQ(out.ttl, 0s);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->IsTimeout());
  EXPECT_EQ(out.err->Message(), "lookup 10.2.0.192.bl2.example. on " + dns.Addr() + ": i/o timeout");
  ASSERT_NE(lookupError(out), nullptr);
  EXPECT_TRUE(lookupError(out)->timeout);
  // The deadline covers the whole check: the second zone is not asked once it passed.
  for (const auto& q : dns.Queries()) EXPECT_EQ(q.name, kName);
}

TEST(CheckTest, ZoneWalk) {
  // Picks the script by the zone at the end of the query name. The dot in front makes the zone
  // match whole labels: "10.2.0.192.one." ends in ".one.". A zone without a script gets silence.
  auto zoneScript = [](std::map<std::string, std::function<Action(const DnsQuery&)>> byZone) {
    return [=](const DnsQuery& q) {
      for (const auto& [zone, f] : byZone) {
        if (EndsWith(q.name, "." + zone + ".")) return f(q);
      }
      return silence();
    };
  };
  // Uses the query's own name as the record's owner, so one script serves whichever zone is asked.
  auto listed = [](const DnsQuery& q) { return reply(q, {.answer = {q.name + " 42 IN A 127.0.0.2"}}); };
  auto notListed = [](const DnsQuery& q) { return reply(q, nx(soaWith(600, 900))); };
  auto servfail = [](const DnsQuery& q) { return reply(q, {.rcode = 2}); };
  {
    SCOPED_TRACE("first listing zone wins, later zones not asked");
    ScriptedDnsServer dns(zoneScript({{"one", notListed}, {"two", listed}, {"three", listed}}));
    // The "not listed" error and the 600 s of zone one must leave no trace once zone two lists the
    // address.
    auto out = checkRBLWithTTL(dns.Addr(), {"one", "two", "three"}, "192.0.2.10", 5s);
    EXPECT_TRUE(out.listed);
    EXPECT_EQ(out.ttl, 42s);
    EXPECT_FALSE(out.err);
    for (const auto& q : dns.Queries()) EXPECT_FALSE(EndsWith(q.name, ".three."));
  }
  {
    SCOPED_TRACE("a failing zone contributes TTL 0; the last zone's error is kept");
    ScriptedDnsServer dns(zoneScript({{"one", servfail}, {"two", notListed}}));
    auto out = checkRBLWithTTL(dns.Addr(), {"one", "two"}, "192.0.2.10", 5s);
    EXPECT_FALSE(out.listed);
    // min(0, 600) = 0: a zone that could not be asked keeps the negative result from being cached,
    // even though the error kept is the plain "no such host" of zone two.
    EXPECT_EQ(out.ttl, 0s);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->Message(), "lookup 10.2.0.192.two. on " + dns.Addr() + ": no such host");
  }
  {
    SCOPED_TRACE("reversed: the failure is reported");
    // The TTL is again 0, but now the last zone is the failing one, so its error is what the
    // caller sees.
    ScriptedDnsServer dns(zoneScript({{"one", notListed}, {"two", servfail}}));
    auto out = checkRBLWithTTL(dns.Addr(), {"one", "two"}, "192.0.2.10", 5s);
    EXPECT_EQ(out.ttl, 0s);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->Message(), "lookup 10.2.0.192.two. on " + dns.Addr() + ": server misbehaving");
  }
  {
    SCOPED_TRACE("smallest negative TTL of the zones");
    // The trailing underscore is there because short is a keyword.
    auto short_ = [](const DnsQuery& q) { return reply(q, nx(soaWith(120, 900))); };
    ScriptedDnsServer dns(zoneScript({{"one", notListed}, {"two", short_}}));
    auto out = checkRBLWithTTL(dns.Addr(), {"one", "two"}, "192.0.2.10", 5s);
    // min(600, 120) = 120: the result holds only as long as the shortest-lived zone answer.
    EXPECT_EQ(out.ttl, 120s);
  }
}

TEST(CheckTest, NoTrafficForLocalEmptyOrInvalidAddresses) {
  ScriptedDnsServer dns([](const DnsQuery& q) { return reply(q, nx()); });
  // The first two are turned away by their text before any zone is visited; the others, a host
  // name, a zoned IPv6 address and an octet above 255, fail to parse. The server would answer
  // NXDOMAIN, so a query that slipped through would also show up as an error.
  for (std::string ip : {"", "127.0.0.1", "example.com", "fe80::1%eth0", "192.0.2.300"}) {
    auto out = checkRBLWithTTL(dns.Addr(), {"bl.example"}, ip, 5s);
    EXPECT_FALSE(out.listed) << ip;
    EXPECT_EQ(out.ttl, 0s) << ip;
    EXPECT_FALSE(out.err) << ip;
  }
  EXPECT_TRUE(dns.Queries().empty());
  // The IPv6 loopback address is not exempt: it is looked up like any other, which also proves
  // that this server does record queries.
  auto out = checkRBLWithTTL(dns.Addr(), {"bl.example"}, "::1", 5s);
  ASSERT_FALSE(dns.Queries().empty());
  // A and AAAA share the name, so it does not matter which of them arrived first.
  EXPECT_EQ(dns.Queries()[0].name,
            "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.bl.example.");
}

TEST(CheckTest, EmptyServerAddress) {
  // Each zone fails for the same reason before anything is resolved or sent; the last zone's error
  // is kept, and its text has no " on" part.
  auto out = checkRBLWithTTL("", {"bl.example", "bl2.example"}, "192.0.2.10", 5s);
  EXPECT_FALSE(out.listed);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->Message(), "lookup 10.2.0.192.bl2.example.: no RBL nameserver configured");
}

TEST(CheckTest, RefusedIsAnErrorNotATimeout) {
  uint16_t port;
  {
    // The probe server is there only to obtain a free port. Leaving the block destroys it, so
    // nothing should be listening there when the check runs.
    ScriptedDnsServer probe([](const DnsQuery&) { return silence(); });
    port = static_cast<uint16_t>(std::stoi(probe.Addr().substr(10)));
  }
  std::string server = "127.0.0.1:" + std::to_string(port);
  auto out = checkRBLWithTTL(server, {"bl.example"}, "192.0.2.10", 5s);
  ASSERT_TRUE(out.err);
  // A refusal is known at once and must stay apart from a time-out, even though neither brings an
  // answer.
  EXPECT_FALSE(out.err->IsTimeout());
  EXPECT_EQ(out.err->Message(),
            "lookup " + std::string(kName) + " on " + server + ": read udp: connection refused");
}

// Knows one host, ns.test, and fails for every other name, so these tests do not depend on the
// machine's real resolver.
class FakeResolver : public platform::Resolver {
 public:
  zlk::Result<std::vector<std::string>> LookupHost(const std::string& host) override {
    if (host == "ns.test") return std::vector<std::string>{"127.0.0.1"};
    return std::unexpected(Error("lookup " + host + ": no such host"));
  }
};

TEST(CheckTest, ServerAddressForms) {
  FakeResolver resolver;
  // Declared after resolver, so it is destroyed first and the installed resolver outlives its use.
  platform::ScopedResolver scoped(resolver);
  auto port = [](const ServerAddr& a) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_port);  // same offset for v6
  };
  struct Case {
    std::string text;
    int family;
    uint16_t port;
  };
  // Without a port the result is 53. The bare "::1" must be read whole as an address, not as a
  // host with port 1; only the bracketed form can carry a port for IPv6.
  for (const auto& c : std::vector<Case>{{"127.0.0.1:5353", AF_INET, 5353},
                                         {"127.0.0.1", AF_INET, 53},
                                         {"[::1]:5353", AF_INET6, 5353},
                                         {"::1", AF_INET6, 53},
                                         {"ns.test:5300", AF_INET, 5300}}) {
    auto a = ResolveServer(c.text, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(a) << c.text << ": " << a.error().Message();
    EXPECT_EQ(a->addr.ss_family, c.family) << c.text;
    EXPECT_EQ(port(*a), c.port) << c.text;
  }
  // In turn: a bracket left open, a port that is no number, a port above 65535, and a name the
  // resolver does not know.
  for (std::string bad : {"[::1", "127.0.0.1:x", "127.0.0.1:70000", "other.test:53"}) {
    EXPECT_FALSE(ResolveServer(bad, std::chrono::steady_clock::now() + 5s)) << bad;
  }
  // A name that does not resolve fails each zone's lookup without traffic.
  auto out = checkRBLWithTTL("other.test:53", {"bl.example"}, "192.0.2.10", 5s);
  ASSERT_TRUE(out.err);
  // The text nests from the outside in: the lookup of the zone, the server address that failed,
  // then the resolver's own message.
  EXPECT_EQ(out.err->Message(),
            "lookup 10.2.0.192.bl.example. on other.test:53: address other.test:53: lookup other.test: no "
            "such host");
}

// A name server given by name whose resolver never answers: the check still ends at its
// own deadline, for all zones together, and counts as a time-out, not an error.
TEST(CheckTest, SilentNameServerLookupIsATimeoutWithinTheDeadline) {
  FakeClock clock;
  ScopedClock scopedClock(clock);
  zlk::testing::SilentResolver silent;
  platform::ScopedResolver scoped(silent);
  // The check blocks until the fake clock moves, so it runs on another thread while this one
  // drives the clock.
  auto check = std::async(std::launch::async, [] {
    return checkRBLWithTTL("ns.silent.test", {"bl.example", "bl2.example"}, "192.0.2.10", 1s);
  });
  // The lookup waits on the fake clock; moving it past the time left ends the wait. Each
  // later zone finds the deadline gone (or, on a slow machine, waits for the clock again).
  for (int i = 0; i < 1000 && check.wait_for(10ms) != std::future_status::ready; ++i) {
    // Moves the clock only when something sleeps on it; 2 s is more than the 1 s the whole check
    // has.
    if (clock.Sleepers() > 0) clock.Advance(2s);
  }
  ASSERT_EQ(check.wait_for(10s), std::future_status::ready);
  CheckOutcome out = check.get();
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->IsTimeout());
  const LookupError* le = out.err->As<LookupError>();
  ASSERT_NE(le, nullptr);
  EXPECT_TRUE(le->timeout);
  // The error is that of the second zone, although the first one spent the time.
  EXPECT_EQ(
      out.err->Message(),
      "lookup 10.2.0.192.bl2.example. on ns.silent.test: address ns.silent.test: lookup ns.silent.test: "
      "i/o timeout");

  // Feeds the error to the counters to show that the time-out survives the wrapping and is counted
  // as one.
  RBLStats counters(clock);
  counters.countRBLResult(out.err);
  EXPECT_EQ(counters.Counts().Timeout, 1);
  EXPECT_EQ(counters.Counts().Errors, 0);
  // The release comes first so that the blocked lookup can return; waiting for idle then keeps it
  // from still using the resolver after this scope ends.
  silent.Release();
  platform::WaitLookupsIdleForTest();
}

}  // namespace
}  // namespace zlk::rbl
