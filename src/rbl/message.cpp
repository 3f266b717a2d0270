/*
 * Turns a question into wire bytes, wire bytes into a packet, and a packet or transport error into
 * a verdict on the address. BuildQuery and ParseMessage stand at the two ends of an exchange;
 * classifyRBLAnswer checks that the reply fits the question before it trusts the response code or
 * any record. Packets and names from ldns are held by owners that call its free functions.
 */
#include "rbl/message.hpp"

#include <algorithm>

#include "rbl/ldns.hpp"
#include "rbl/lookup_error.hpp"

namespace zlk::rbl {

void PacketFree::operator()(ldns_struct_pkt* p) const {
  ldns_pkt_free(p);
}

namespace {

// The deep free releases the name's data along with the record-data struct.
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
using Rdf = std::unique_ptr<ldns_rdf, RdfFree>;

// The negative-caching time of RFC 2308 from the first SOA record of the authority
// section: the smaller of its TTL and its MINIMUM field; 0 without one.
std::chrono::seconds soaTTL(const ldns_pkt* reply) {
  const ldns_rr_list* auth = ldns_pkt_authority(reply);
  for (size_t i = 0; auth != nullptr && i < ldns_rr_list_rr_count(auth); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(auth, i);
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_SOA) continue;
    uint32_t ttl = ldns_rr_ttl(rr);
    // MINIMUM is the seventh SOA field, index 6, and four bytes long. A record without it falls
    // back to its own TTL.
    if (ldns_rr_rd_count(rr) >= 7 && ldns_rdf_size(ldns_rr_rdf(rr, 6)) == 4) {
      ttl = std::min(ttl, ldns_rdf2native_int32(ldns_rr_rdf(rr, 6)));
    }
    return std::chrono::seconds(ttl);
  }
  return std::chrono::seconds(0);
}

bool answersQuestion(const ldns_pkt* reply, const std::string& name, uint16_t qtype) {
  if (!ldns_pkt_qr(reply) || ldns_pkt_qdcount(reply) != 1) return false;
  const ldns_rr_list* q = ldns_pkt_question(reply);
  // The header's count and the parsed list are checked separately, so that record 0 is known to
  // exist.
  if (q == nullptr || ldns_rr_list_rr_count(q) != 1) return false;
  const ldns_rr* rr = ldns_rr_list_rr(q, 0);
  if (ldns_rr_get_type(rr) != qtype || ldns_rr_get_class(rr) != LDNS_RR_CLASS_IN) return false;
  Rdf want(ldns_dname_new_frm_str(name.c_str()));
  // Canonical comparison: letter case does not count.
  return want != nullptr && ldns_rr_owner(rr) != nullptr &&
         ldns_dname_compare(ldns_rr_owner(rr), want.get()) == 0;
}

}  // namespace

zlk::Result<std::vector<uint8_t>> BuildQuery(const std::string& name, uint16_t qtype, uint16_t id) {
  ldns_rdf* qname = ldns_dname_new_frm_str(name.c_str());
  if (qname == nullptr) return Fail("invalid query name");
  // The packet takes ownership of qname.
  Packet pkt(ldns_pkt_query_new(qname, static_cast<ldns_rr_type>(qtype), LDNS_RR_CLASS_IN, LDNS_RD));
  if (!pkt) return Fail("cannot build query");
  ldns_pkt_set_id(pkt.get(), id);
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt.get(), &size) != LDNS_STATUS_OK) return Fail("cannot encode query");
  // ldns allocates the buffer and leaves it to the caller, so the bytes are copied out and the
  // buffer freed.
  std::vector<uint8_t> out(wire, wire + size);
  free(wire);
  return out;
}

Packet ParseMessage(std::span<const uint8_t> wire) {
  ldns_pkt* pkt = nullptr;
  // Bytes that do not parse give a null Packet, which classifyRBLAnswer reports as "no reply".
  if (ldns_wire2pkt(&pkt, wire.data(), wire.size()) != LDNS_STATUS_OK) return nullptr;
  return Packet(pkt);
}

rblAnswer classifyRBLAnswer(const ldns_pkt* reply, const std::optional<Error>& transportErr,
                            const std::string& name, const std::string& server, uint16_t qtype) {
  rblAnswer out;
  auto fail = [&](std::string message, bool timeout) {
    out.err = LookupError{std::move(message), name, server, timeout, false}.ToError();
    return out;
  };
  // The transport error comes first because there may be no reply to look at, and its time-out
  // flag has to be carried over.
  if (transportErr) return fail(transportErr->Message(), transportErr->IsTimeout());
  if (reply == nullptr) return fail("no reply", false);
  if (!answersQuestion(reply, name, qtype)) return fail("reply does not match the question", false);

  switch (ldns_pkt_get_rcode(reply)) {
    case LDNS_RCODE_NOERROR: {
      const ldns_rr_list* ans = ldns_pkt_answer(reply);
      std::optional<uint32_t> minTTL;
      for (size_t i = 0; ans != nullptr && i < ldns_rr_list_rr_count(ans); ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(ans, i);
        auto t = ldns_rr_get_type(rr);
        // Either address type counts, whichever was asked; a CNAME alone is no listing.
        if (t != LDNS_RR_TYPE_A && t != LDNS_RR_TYPE_AAAA) continue;
        // Starting from UINT32_MAX lets the first record set the value: 300, then 120, gives 120.
        // The optional keeps a listing with TTL 0 apart from no listing.
        minTTL = std::min(minTTL.value_or(UINT32_MAX), ldns_rr_ttl(rr));
      }
      if (minTTL) {
        out.listed = true;
        out.ttl = std::chrono::seconds(*minTTL);
      } else {
        out.ttl = soaTTL(reply);
      }
      return out;
    }
    case LDNS_RCODE_NXDOMAIN:
      out.nx = true;
      out.ttl = soaTTL(reply);
      return out;
    // Any other code, such as SERVFAIL or REFUSED, says nothing about the address: nx stays false
    // and the TTL 0.
    default: return fail("server misbehaving", false);
  }
}

}  // namespace zlk::rbl
