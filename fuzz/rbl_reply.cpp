// The blocklist reply classification: the first input byte picks the query type (bit 0:
// A or AAAA) and the query name (bit 1: the reply's own question name, so replies reach
// past the question check; otherwise a fixed name); the rest is the DNS reply as it came
// off the wire. Invariants:
// - an error answer is neither listed nor NXDOMAIN and has no time to live; its text is
//   "lookup NAME on SERVER: ..." and it carries a LookupError that is neither a time-out
//   nor a not-found;
// - listed means NOERROR, NXDOMAIN means not listed; any other response code is an error;
// - a reply that does answer the question (QR set, one question of the asked type and
//   class IN whose name is the query name) is never refused as not matching it;
// - bytes that are not a DNS message give the "no reply" error.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "fuzz_check.hpp"
#include "rbl/ldns.hpp"
#include "rbl/lookup_error.hpp"
#include "rbl/message.hpp"

namespace rbl = zlk::rbl;

namespace {

constexpr const char* kServer = "127.0.0.1:53";

// The presentation form of the reply's one question name, when it has one.
std::optional<std::string> questionName(const ldns_pkt* pkt) {
  const ldns_rr_list* q = ldns_pkt_question(pkt);
  if (q == nullptr || ldns_rr_list_rr_count(q) < 1 || ldns_rr_owner(ldns_rr_list_rr(q, 0)) == nullptr) {
    return std::nullopt;
  }
  char* s = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(q, 0)));
  if (s == nullptr) return std::nullopt;
  std::string out(s);
  free(s);
  return out;
}

// Whether the reply answers (name, qtype), judged from its parts.
bool answers(const ldns_pkt* pkt, const std::string& name, uint16_t qtype) {
  const ldns_rr_list* q = ldns_pkt_question(pkt);
  if (!ldns_pkt_qr(pkt) || ldns_pkt_qdcount(pkt) != 1 || q == nullptr || ldns_rr_list_rr_count(q) != 1)
    return false;
  const ldns_rr* rr = ldns_rr_list_rr(q, 0);
  if (ldns_rr_get_type(rr) != qtype || ldns_rr_get_class(rr) != LDNS_RR_CLASS_IN) return false;
  ldns_rdf* want = ldns_dname_new_frm_str(name.c_str());
  if (want == nullptr) return false;
  const bool same = ldns_rr_owner(rr) != nullptr && ldns_dname_compare(ldns_rr_owner(rr), want) == 0;
  ldns_rdf_deep_free(want);
  return same;
}

void checkError(const rbl::rblAnswer& a, const std::string& name, std::string_view reason) {
  FUZZ_CHECK(a.err.has_value());
  FUZZ_CHECK(!a.listed && !a.nx && a.ttl.count() == 0);
  FUZZ_CHECK(a.err->Message() == "lookup " + name + " on " + kServer + ": " + std::string(reason));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint16_t qtype = (data[0] & 1) ? rbl::kTypeAAAA : rbl::kTypeA;
  const std::span<const uint8_t> wire(data + 1, size - 1);

  rbl::Packet reply = rbl::ParseMessage(wire);
  std::string name = "2.0.0.127.bl.zelkora.test.";
  if ((data[0] & 2) && reply) {
    if (auto q = questionName(reply.get())) name = *q;
  }

  const rbl::rblAnswer a = rbl::classifyRBLAnswer(reply.get(), std::nullopt, name, kServer, qtype);
  if (std::getenv("ZLK_FUZZ_DEBUG") != nullptr) {  // for looking at single inputs
    std::fprintf(stderr, "name %s: listed %d nx %d ttl %lld err %s\n", name.c_str(), a.listed, a.nx,
                 static_cast<long long>(a.ttl.count()), a.err ? a.err->Message().c_str() : "-");
  }
  if (!reply) {
    checkError(a, name, "no reply");
    return 0;
  }
  if (a.err) {
    FUZZ_CHECK(!a.listed && !a.nx && a.ttl.count() == 0);
    const rbl::LookupError* le = a.err->As<rbl::LookupError>();
    FUZZ_CHECK(le != nullptr && !le->timeout && !le->notFound && le->name == name && le->server == kServer);
    FUZZ_CHECK(a.err->Message() == le->Text());
    FUZZ_CHECK(a.err->Message().starts_with("lookup " + name + " on " + kServer + ": "));
  }
  const bool answered = answers(reply.get(), name, qtype);
  if (!answered) {
    checkError(a, name, "reply does not match the question");
    return 0;
  }
  switch (ldns_pkt_get_rcode(reply.get())) {
    case LDNS_RCODE_NOERROR: FUZZ_CHECK(!a.err && !a.nx); break;
    case LDNS_RCODE_NXDOMAIN: FUZZ_CHECK(!a.err && a.nx && !a.listed); break;
    default: checkError(a, name, "server misbehaving"); break;
  }

  // A transport error wins over any reply.
  const rbl::rblAnswer t = rbl::classifyRBLAnswer(reply.get(), zlk::Error::Timeout(), name, kServer, qtype);
  FUZZ_CHECK(t.err && t.err->IsTimeout() && !t.listed && !t.nx);
  return 0;
}
