/*
 * Checks that a record keeps its exact stored bytes, that decoding accepts looser MessagePack than
 * encoding writes, and that text and keys come out as expected. Inputs written as hex go through
 * `bytes` into `Unmarshal` or `UnmarshalMsg`; encoded records come back through `hexOf` to be
 * compared with literals. The tests share no state, and the two random ones use fixed seeds, so a
 * failure repeats on the next run.
 */
#include "store/record.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "base/strings.hpp"
#include "msgpack/reader.hpp"

namespace zlk::store {
namespace {

// Spaces only group the hex of the longer cases by MessagePack token; they are dropped before
// decoding.
std::string bytes(std::string_view hex) {
  std::string compact;
  for (char c : hex) {
    if (c != ' ') compact.push_back(c);
  }
  return HexDecode(compact).value();
}

std::string hexOf(const Record& r) {
  return HexEncode(r.Marshal());
}

TEST(RecordTest, EncodesTheExactForms) {
  struct Case {
    const char* name;
    Record record;
    std::string hex;
  };
  // These sit on either side of a header change: a map of up to 15 entries has a one-byte header
  // (0x80 | 15 = 8f), while 16 entries need de and a two-byte count, de0010.
  Record sixteen, fifteen;
  for (int i = 0; i < 16; ++i) {
    const std::string id = fmt::format("{:02}", i);
    sixteen.Attempts[id] = i;
    if (i < 15) fifteen.Attempts[id] = i;
  }
  // Integers take the shortest signed form: 300 is d1012c, 128 no longer fits int8 and becomes
  // d10080, and -33 is just below the one-byte range, so d0df. A changed byte here means newly
  // written records differ from those already stored.
  const Case cases[] = {
      {"empty", Record{}, "82a16500a16180"},
      {"one attempt", Record{0, {{"h1", 300}}}, "82a16500a16181a26831d1012c"},
      {"lock 128", Record{128, {}}, "82a165d10080a16180"},
      {"lock -33", Record{-33, {}}, "82a165d0dfa16180"},
      {"present-day time", Record{1700000000, {}}, "82a165d26553f100a16180"},
      {"far future", Record{INT64_MAX, {}}, "82a165d37fffffffffffffffa16180"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexOf(c.record), c.hex) << c.name;
  EXPECT_EQ(hexOf(fifteen).substr(0, 14), "82a16500a1618f");
  EXPECT_EQ(hexOf(sixteen).substr(0, 18), "82a16500a161de0010");

  // MarshalMsg appends to what the buffer holds.
  EXPECT_EQ(HexEncode(Record{}.MarshalMsg("xy")), "787982a16500a16180");
}

TEST(RecordTest, MsgsizeBoundsTheEncoding) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    Record r;
    // The multiplication binds before the shift, so the sign is set first and the shift of 0 to 32
    // bits then spreads the value over the 64-bit range.
    r.LockExpireAt = static_cast<int64_t>(rng()) * (i % 2 ? -1 : 1) << (i % 33);
    // The first 100 rounds hold 0 to 19 attempts, crossing the 15-entry header limit often; later
    // ones hold up to 1749.
    const int n = static_cast<int>(rng() % (i < 100 ? 20 : 70000 / 40));
    // The trailing number keeps identifiers distinct, and lengths up to about 300 reach the one-,
    // two- and three-byte string headers.
    for (int k = 0; k < n; ++k) r.Attempts[std::string(rng() % 300, 'a') + std::to_string(k)] = rng();
    EXPECT_LE(r.Marshal().size(), r.Msgsize());
    Record back;
    ASSERT_TRUE(back.Unmarshal(r.Marshal()).has_value());
    EXPECT_EQ(back, r);
  }
  EXPECT_EQ(Record{}.Msgsize(), 19u);
  // The bound assumes the widest headers and integers, so it gives 35 here although the encoding
  // takes 13 bytes.
  EXPECT_EQ((Record{0, {{"h1", 300}}}.Msgsize()), 19u + 2 + 14);
}

TEST(RecordTest, DecodesForeignForms) {
  struct Case {
    const char* name;
    const char* hex;
    Record want;
  };
  // Only the keys "e" and "a" are recognised, as str or bin; the value of any other key is skipped
  // whatever its type. Spelled-out names therefore decode to an empty record, not an error. A
  // repeated "a" replaces the earlier map instead of merging: x is gone and only y remains.
  const Case cases[] = {
      {"exact form", "82a16500a16181a26831d1012c", Record{0, {{"h1", 300}}}},
      {"map16 header, unsigned ints, str8", "de0002 d90165 ce6553f100 d90161 de0001 d9026831 cd012c",
       Record{1700000000, {{"h1", 300}}}},
      {"uint64 and map32", "df00000002 a165 cf0000000000000080 a161 df00000001 a26831 cc2c",
       Record{128, {{"h1", 44}}}},
      {"keys as bin", "82 c40165 05 c50001 61 81 a26831 01", Record{5, {{"h1", 1}}}},
      {"entries reversed", "82 a161 81 a26831 01 a165 05", Record{5, {{"h1", 1}}}},
      {"extra entry with an array", "83 a165 05 a178 93 01 c0 81 a16b cb3ff0000000000000 a161 80",
       Record{5, {}}},
      {"spelled-out names", "82 ac4c6f636b457870697265417405 a8417474656d70747381a26831d1012c", Record{}},
      {"missing keys", "80", Record{}},
      {"a repeated: last wins", "83 a161 81 a178 01 a165 07 a161 81 a179 02", Record{7, {{"y", 2}}}},
      {"e repeated: last wins", "82 a165 01 a165 02", Record{2, {}}},
      {"skipped ext and nested values", "84 a17a c7020100ff a17b d6ff00000000 a17c 81 a1 6b 91 80 a165 09",
       Record{9, {}}},
  };
  for (const auto& c : cases) {
    Record got{99, {{"old", 1}}};  // decoding starts from an empty record
    auto s = got.Unmarshal(bytes(c.hex));
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().Message();
    EXPECT_EQ(got, c.want) << c.name << ": " << got.Text();
  }
}

TEST(RecordTest, DecodeErrorsNameTheField) {
  struct Case {
    const char* name;
    const char* hex;
    const char* message;
  };
  // The prefix shows how far decoding got: none for the outer map, its keys and skipped values,
  // then the field, then the attempt identifier once that has been read. 2^63 is the smallest
  // unsigned value that overflows int64.
  const Case cases[] = {
      {"empty value", "", "msgpack: too few bytes left to read object"},
      {"nil", "c0", "msgpack: attempted to decode type \"nil\" with method for \"map\""},
      {"top-level array", "92 00 80", "msgpack: attempted to decode type \"array\" with method for \"map\""},
      {"a holds nil", "82 a165 00 a161 c0",
       "Attempts: msgpack: attempted to decode type \"nil\" with method for \"map\""},
      {"bin identifier", "81 a161 81 c4026831 01",
       "Attempts: msgpack: attempted to decode type \"bin\" with method for \"str\""},
      {"expiry overflow", "81 a161 81 a26831 cfffffffffffffffff",
       "Attempts \"h1\": msgpack: 18446744073709551615 overflows int64"},
      {"expiry is a string", "81 a161 81 a26831 a131",
       "Attempts \"h1\": msgpack: attempted to decode type \"str\" with method for \"int\""},
      {"expiry is nil", "81 a161 81 a26831 c0",
       "Attempts \"h1\": msgpack: attempted to decode type \"nil\" with method for \"int\""},
      {"lock is a float", "81 a165 cb3ff0000000000000",
       "LockExpireAt: msgpack: attempted to decode type \"float\" with method for \"int\""},
      {"lock is a bool", "81 a165 c3",
       "LockExpireAt: msgpack: attempted to decode type \"bool\" with method for \"int\""},
      {"lock overflow", "81 a165 cf8000000000000000",
       "LockExpireAt: msgpack: 9223372036854775808 overflows int64"},
      {"truncated attempts", "82 a165 00 a161 82 a26831 01",
       "Attempts: msgpack: too few bytes left to read object"},
      {"integer key", "81 01 01", "msgpack: attempted to decode type \"int\" with method for \"str\""},
      {"truncated skipped value", "81 a178 92 01", "msgpack: too few bytes left to read object"},
  };
  for (const auto& c : cases) {
    Record got{5, {{"keep", 1}}};
    auto s = got.Unmarshal(bytes(c.hex));
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().Message(), c.message) << c.name;
    // The typed decode error must stay reachable beneath the field prefixes that wrapping adds.
    EXPECT_NE(s.error().As<msgpack::DecodeError>(), nullptr) << c.name;
    // Decoding fills a temporary and assigns it only at the end. In "a holds nil" the lock is
    // already read as 0 when the attempts fail, yet 5 must remain.
    EXPECT_EQ(got, (Record{5, {{"keep", 1}}})) << "a failed decode leaves the record alone: " << c.name;
  }
}

TEST(RecordTest, UnmarshalMsgReturnsTheTrailingBytes) {
  Record r;
  // Needs a name: `rest` points into this string, so passing the temporary directly would leave it
  // dangling at the next statement.
  const std::string in = bytes("82a16505a16180 c0ffee");
  auto rest = r.UnmarshalMsg(in);  // a view into `in`
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(HexEncode(*rest), "c0ffee");
  EXPECT_EQ(r.LockExpireAt, 5);
}

TEST(RecordTest, AnyBytesDecodeOrFailCleanly) {
  std::mt19937 rng(3);
  // Holds both known fields, two attempts and an unknown entry, so the damage can land in each
  // decoding branch.
  const std::string valid = bytes("83 a165 d26553f100 a161 82 a26831 d1012c a26832 05 a178 91 c0");
  for (int i = 0; i < 50000; ++i) {
    std::string in = valid;
    // Flip, cut or extend the valid value, then decode.
    switch (rng() % 3) {
      case 0: in[rng() % in.size()] = static_cast<char>(rng()); break;
      // The new length is at most one less than the old, so this always cuts, sometimes down to
      // nothing.
      case 1: in.resize(rng() % in.size()); break;
      default: in.insert(rng() % in.size(), 1, static_cast<char>(rng())); break;
    }
    // Damaged bytes may still form a valid map, so neither outcome is checked; the test fails only
    // if decoding crashes or throws.
    Record r;
    (void)r.Unmarshal(in);
  }
}

TEST(RecordTest, TextAndKeys) {
  // The attempts are given as b, a but print as a, b because the map is ordered by identifier.
  EXPECT_EQ((Record{630, {{"b", 320}, {"a", 310}}}.Text()), "{LockExpireAt:630 Attempts:map[a:310 b:320]}");
  EXPECT_EQ(Record{}.Text(), "{LockExpireAt:0 Attempts:map[]}");
  // The letter l cannot occur in an address, so the name is kept as it is without trying to parse
  // it.
  EXPECT_EQ(UserKey("alice"), "alice");
  EXPECT_EQ(IPKey("203.0.113.7"), "203.0.113.7");
  EXPECT_EQ(UserIPKey("203.0.113.7", "alice"), "203.0.113.7/alice");
  EXPECT_EQ(AutowhitelistKey("203.0.113.7", "alice"), "203.0.113.7/alice|SUCCESS");
  // Empty parts still leave the separator and suffix, so this key differs from the empty account
  // key.
  EXPECT_EQ(AutowhitelistKey("", ""), "/|SUCCESS");
}

}  // namespace
}  // namespace zlk::store
