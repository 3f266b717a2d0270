// The lockout record decoder, fed what a store value may hold (written by us, by another
// MessagePack writer, or damaged). Invariants:
// - a failed decode leaves the record as it was and names an error;
// - a decoded record encodes in the one exact form, within Msgsize, and decodes back to
//   itself; encoding is stable (decode(encode(r)) encodes to the same bytes);
// - UnmarshalMsg returns a suffix of its input, and Unmarshal agrees with it;
// - a record that decodes also decodes with any bytes appended, to the same record.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "store/record.hpp"

using zlk::store::Record;

namespace {

Record sentinel() {
  Record r;
  r.LockExpireAt = -5;
  r.Attempts = {{"sentinel", 1}};
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  Record r = sentinel();
  auto rest = r.UnmarshalMsg(in);
  Record viaUnmarshal = sentinel();
  auto st = viaUnmarshal.Unmarshal(in);
  FUZZ_CHECK(rest.has_value() == st.has_value());
  if (!rest) {
    FUZZ_CHECK(r == sentinel());
    FUZZ_CHECK(viaUnmarshal == sentinel());
    FUZZ_CHECK(!rest.error().Message().empty());
    return 0;
  }
  FUZZ_CHECK(viaUnmarshal == r);
  // The rest is the tail of the input.
  FUZZ_CHECK(rest->size() <= in.size());
  FUZZ_CHECK(rest->data() == in.data() + (in.size() - rest->size()));
  (void)r.Text();

  const std::string enc = r.Marshal();
  FUZZ_CHECK(enc.size() <= r.Msgsize());
  FUZZ_CHECK(
      enc.starts_with("\x82\xa1"
                      "e"));
  FUZZ_CHECK(r.MarshalMsg("prefix") == "prefix" + enc);
  Record back;
  auto backRest = back.UnmarshalMsg(enc);
  FUZZ_CHECK(backRest.has_value() && backRest->empty());
  FUZZ_CHECK(back == r);
  FUZZ_CHECK(back.Marshal() == enc);

  // Trailing bytes never change what decodes.
  Record withTail;
  const std::string tailed = enc + std::string(in);
  auto tailRest = withTail.UnmarshalMsg(tailed);
  FUZZ_CHECK(tailRest.has_value() && *tailRest == in);
  FUZZ_CHECK(withTail == r);
  return 0;
}
