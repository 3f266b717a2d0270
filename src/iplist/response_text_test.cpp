/*
 * Feeds raw wire bytes to SearchIPResponse and compares the texts that ResponseText and
 * MissingFields give with stored ones. One table drives it: a row's hex goes through unhex into a
 * partial parse, and the parsed message is then handed to both functions and to IsInitialized. An
 * empty missing text also claims that the message is complete, so the hand-written check for
 * required fields is held against the runtime's own answer.
 */
#include "iplist/response_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zlk::iplist {
namespace {

// Turns each pair of hex digits into one byte, so "1200" gives the two bytes 0x12 0x00. An empty
// string gives no bytes, and an odd last digit is dropped because the loop needs two digits left.
// std::stoi throws on a pair that does not begin with a hex digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Each response's bytes with the texts the full protobuf runtime gave for them
// (ShortDebugString and InitializationErrorString): the trace line and the error must
// read the same whatever runtime decodes the message. The cases cover every wire type
// among the fields the message does not know, nesting to the printer's depth and past
// it, bytes that only look like a message, and the escapes of a string.
TEST(ResponseTextTest, ReadsAsTheFullRuntimeWroteIt) {
  // An empty `missing` means that every required field is present, not that the row leaves the
  // check out.
  struct Case {
    std::string name;
    std::string hex;
    std::string text;
    std::string missing;
  };
  // In "unknown varint", tag 0x28 is field 5 as a varint, and ac 02 is 44 + 2 * 128 = 300. In "out
  // of range", 7 names no category, so the parser keeps it as unknown field 2 and the required
  // category counts as missing. In "error before ips", the error comes twice around the entry: the
  // later "e2" wins and still prints last. Unknown length-delimited bytes print as a message if
  // they parse as one, else as a string: ten nested groups inside field 8 still print as groups,
  // eleven fall back to escapes.
  const std::vector<Case> cases = {
      {"empty", "", "", ""},
      {"one white", "0a0d0a093139322e302e322e311002", "ips { ip: \"192.0.2.1\" category: CATEGORY_WHITE }",
       ""},
      {"two and an error",
       "0a0d0a093139322e302e322e3110010a0f0a0b323030313a6462383a3a31100012136261636b656e6420756e617661696c616"
       "26c65",
       "ips { ip: \"192.0.2.1\" category: CATEGORY_BLACK } ips { ip: \"2001:db8::1\" category: "
       "CATEGORY_NOT_FOUND } error: \"backend unavailable\"",
       ""},
      {"empty error", "1200", "error: \"\"", ""},
      {"escapes", "12126122625c630a0d092700011f7f80c3a9203f0a0c0a08312e322e332e340a1004",
       "ips { ip: \"1.2.3.4\\n\" category: CATEGORY_GRAYSPLASH } error: "
       "\"a\\\"b\\\\c\\n\\r\\t\\'\\000\\001\\037\\177\\200\\303\\251 ?\"",
       ""},
      {"error before ips", "120265310a0b0a07312e312e312e31100312026532",
       "ips { ip: \"1.1.1.1\" category: CATEGORY_GRAY } error: \"e2\"", ""},
      {"unknown varint", "0a0b0a07312e312e312e31100028ac0228ffffffffffffffffff01",
       "ips { ip: \"1.1.1.1\" category: CATEGORY_NOT_FOUND } 5: 300 5: 18446744073709551615", ""},
      {"unknown fixed", "3501020304390102030405060708", "6: 0x04030201 7: 0x0807060504030201", ""},
      {"unknown string", "420568656c6c6f", "8: \"hello\"", ""},
      {"unknown empty bytes", "4200", "8: \"\"", ""},
      {"unknown message", "4a06080112027879", "9 { 1: 1 2 { 15: 121 } }", ""},
      {"unknown nested", "4a0642043a020801", "9 { 8 { 7 { 1: 1 } } }", ""},
      {"unknown group", "53080512017a54", "10 { 1: 5 2: \"z\" }", ""},
      {"unknown in found", "0a100a07312e312e312e31100218072201ff",
       "ips { ip: \"1.1.1.1\" category: CATEGORY_WHITE 3: 7 4: \"\\377\" }", ""},
      {"error as varint", "1005", "2: 5", ""},
      {"bytes with zero tag", "42020001", "8: \"\\000\\001\"", ""},
      {"bytes with end group", "42010c", "8: \"\\014\"", ""},
      {"bytes field zero", "42020200", "8: \"\\002\\000\"", ""},
      {"bytes group mismatch", "42021b24", "8: \"\\033$\"", ""},
      {"bytes wire 6", "42010e", "8: \"\\016\"", ""},
      {"deep", "4a184a164a144a124a104a0e4a0c4a0a4a084a064a044a020801",
       "9 { 9 { 9 { 9 { 9 { 9 { 9 { 9 { 9 { 9 { 9: \"J\\002\\010\\001\" } } } } } } } } } }", ""},
      {"deep groups in bytes", "42181b1b1b1b1b1b1b1b1b1b1b1b1c1c1c1c1c1c1c1c1c1c1c1c",
       "8: "
       "\"\\033\\033\\033\\033\\033\\033\\033\\033\\033\\033\\033\\033\\034\\034\\034\\034\\034\\034\\034\\03"
       "4\\034\\034\\034\\034\"",
       ""},
      {"big tag", "f8ffffff0f01", "536870911: 1", ""},
      {"missing", "0a0210020a090a07312e312e312e31",
       "ips { category: CATEGORY_WHITE } ips { ip: \"1.1.1.1\" }", "ips[0].ip, ips[1].category"},
      {"out of range", "0a0b0a07312e322e332e341007", "ips { ip: \"1.2.3.4\" 2: 7 }", "ips[0].category"},
      {"groups 10 in bytes", "42141b1b1b1b1b1b1b1b1b1b1c1c1c1c1c1c1c1c1c1c",
       "8 { 3 { 3 { 3 { 3 { 3 { 3 { 3 { 3 { 3 { 3 { } } } } } } } } } } }", ""},
      {"groups 11 in bytes", "42161b1b1b1b1b1b1b1b1b1b1b1c1c1c1c1c1c1c1c1c1c1c",
       "8: "
       "\"\\033\\033\\033\\033\\033\\033\\033\\033\\033\\033\\033\\034\\034\\034\\034\\034\\034\\034\\034\\03"
       "4\\034\\034\"",
       ""},
      {"groups 9 in bytes", "42121b1b1b1b1b1b1b1b1b1c1c1c1c1c1c1c1c1c",
       "8 { 3 { 3 { 3 { 3 { 3 { 3 { 3 { 3 { 3 { } } } } } } } } } }", ""},
      {"top groups 12", "1b1b1b1b1b1b1b1b1b1b1b1b0801420208021c1c1c1c1c1c1c1c1c1c1c1c",
       "3 { 3 { 3 { 3 { 3 { 3 { 3 { 3 { 3 { 3 { 3 { 3 { 1: 1 8: \"\\010\\002\" } } } } } } } } } } } }", ""},
      {"long varint in bytes", "420c08ffffffffffffffffffff01",
       "8: \"\\010\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377\\001\"", ""},
      {"ten byte varint in bytes", "420b08ffffffffffffffffff01", "8 { 1: 18446744073709551615 }", ""},
      {"truncated ld in bytes", "42040a056162", "8: \"\\n\\005ab\"", ""},
      {"long tag in bytes", "420788808080800001", "8 { 1: 1 }", ""},
      {"fixed in bytes", "420e0dffffffff110000000000000000", "8 { 1: 0xffffffff 2: 0x0000000000000000 }", ""},
  };
  for (const auto& c : cases) {
    // Puts the row's name into each failure, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    wafdmessage::SearchIPResponse resp;
    // The partial parse is needed for the rows that lack required fields: the ordinary parse
    // reports failure for them. A failed ASSERT leaves the whole test, so the rows after it do not
    // run.
    ASSERT_TRUE(resp.ParsePartialFromString(unhex(c.hex)));
    EXPECT_EQ(ResponseText(resp), c.text);
    EXPECT_EQ(MissingFields(resp), c.missing);
    // Ties the two views together: the runtime must call a message complete exactly when its
    // expected list of missing fields is empty.
    EXPECT_EQ(resp.IsInitialized(), c.missing.empty());
  }
}

}  // namespace
}  // namespace zlk::iplist
