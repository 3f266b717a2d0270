/*
 * Feeds hand-written encodings to the reader and checks the value, the error kind and where the
 * cursor stops. The tables cover the tag forms and their size limits, and the failure cases check
 * that bad input is reported as the right kind of error. Later tests turn to nesting depth, to
 * output from the writer and to random bytes. Inputs are kept in named strings because the reader
 * only borrows them.
 */
#include "msgpack/reader.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/strings.hpp"
#include "msgpack/writer.hpp"

namespace zlk::msgpack {
namespace {

// Spaces are dropped so the tables can set tag, length and payload apart. Malformed hex makes
// value() throw, which fails the test.
std::string bytes(std::string_view hex) {
  std::string compact;
  for (char c : hex) {
    if (c != ' ') compact.push_back(c);
  }
  return HexDecode(compact).value();
}

// An error without the detail is recorded as a test failure, and the fallback kind avoids a null
// dereference so the remaining checks still run.
DecodeError::Kind kindOf(const Error& e) {
  const DecodeError* d = e.As<DecodeError>();
  EXPECT_NE(d, nullptr) << e.Message();
  return d ? d->kind : DecodeError::kInvalid;
}

// Values sit mostly at the limits of their width. "cc c8" has its top bit set and must stay 200,
// while "d0 80" must become -128, so mixing up the signed and unsigned forms would show.
TEST(ReaderTest, ReadsEveryIntegerForm) {
  struct Case {
    const char* hex;
    int64_t value;
  };
  const Case cases[] = {
      {"00", 0},
      {"7f", 127},
      {"ff", -1},
      {"e0", -32},
      {"cc c8", 200},
      {"cd ffff", 65535},
      {"ce ffffffff", 4294967295LL},
      {"cf 7fffffffffffffff", INT64_MAX},
      {"d0 80", -128},
      {"d0 7f", 127},
      {"d1 8000", -32768},
      {"d2 80000000", INT32_MIN},
      {"d3 8000000000000000", INT64_MIN},
      {"d3 0000000000000001", 1},
  };
  for (const auto& c : cases) {
    // The extra bytes show that the read takes exactly its own encoding and no more.
    std::string in = bytes(c.hex) + "tail";
    Reader r(in);
    auto v = r.ReadInt();
    ASSERT_TRUE(v.has_value()) << c.hex << ": " << v.error().Message();
    EXPECT_EQ(*v, c.value) << c.hex;
    EXPECT_EQ(r.Remaining(), "tail") << c.hex;
  }
}

// The first overflow case is INT64_MAX + 1, the smallest value that must be refused. The last
// cases cut the number short after a valid tag.
TEST(ReaderTest, IntegerErrors) {
  struct Case {
    const char* hex;
    DecodeError::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {"cf 8000000000000000", DecodeError::kOverflow, "msgpack: 9223372036854775808 overflows int64"},
      {"cf ffffffffffffffff", DecodeError::kOverflow, "msgpack: 18446744073709551615 overflows int64"},
      {"c0", DecodeError::kWrongType, "msgpack: attempted to decode type \"nil\" with method for \"int\""},
      {"c3", DecodeError::kWrongType, "msgpack: attempted to decode type \"bool\" with method for \"int\""},
      {"cb 3ff0000000000000", DecodeError::kWrongType,
       "msgpack: attempted to decode type \"float\" with method for \"int\""},
      {"a1 31", DecodeError::kWrongType, "msgpack: attempted to decode type \"str\" with method for \"int\""},
      {"c1", DecodeError::kInvalid, "msgpack: invalid type byte 0xc1"},
      {"", DecodeError::kShort, "msgpack: too few bytes left to read object"},
      {"d2 0000", DecodeError::kShort, "msgpack: too few bytes left to read object"},
      {"cf 00", DecodeError::kShort, "msgpack: too few bytes left to read object"},
  };
  for (const auto& c : cases) {
    std::string in = bytes(c.hex);
    Reader r(in);
    auto v = r.ReadInt();
    ASSERT_FALSE(v.has_value()) << c.hex;
    EXPECT_EQ(kindOf(v.error()), c.kind) << c.hex;
    EXPECT_EQ(v.error().Message(), c.message) << c.hex;
    EXPECT_EQ(r.Offset(), 0u) << "a failed read must not move: " << c.hex;
  }
}

// Each input is read with both methods: bin forms must be refused by ReadString and accepted by
// ReadStringOrBin. The length 012c is 300, which needs the two-byte form.
TEST(ReaderTest, StringsAndBins) {
  struct Case {
    std::string in;
    bool strOk;  // ReadString accepts it
    std::string value;
  };
  const std::string long300(300, 'y');
  const Case cases[] = {
      {bytes("a0"), true, ""},
      {bytes("a2 6831"), true, "h1"},
      {bytes("d9 02 6831"), true, "h1"},
      {bytes("da 0002 6831"), true, "h1"},
      {bytes("db 00000002 6831"), true, "h1"},
      {bytes("da 012c") + long300, true, long300},
      {bytes("c4 02 6831"), false, "h1"},
      {bytes("c5 0002 6831"), false, "h1"},
      {bytes("c6 00000002 6831"), false, "h1"},
  };
  for (const auto& c : cases) {
    Reader r1(c.in);
    auto s = r1.ReadString();
    EXPECT_EQ(s.has_value(), c.strOk) << HexEncode(c.in);
    if (s) {
      EXPECT_EQ(*s, c.value);
    } else {
      EXPECT_EQ(kindOf(s.error()), DecodeError::kWrongType);
    }
    Reader r2(c.in);
    auto sb = r2.ReadStringOrBin();
    ASSERT_TRUE(sb.has_value()) << HexEncode(c.in);
    EXPECT_EQ(*sb, c.value);
    EXPECT_TRUE(r2.AtEnd());
  }
  // Lengths beyond the input are short reads, never reads past the end.
  for (const char* hex : {"a3 6831", "d9", "d9 05 6868", "da 00", "db ffffffff 00", "c4 09"}) {
    // Some inputs end inside the header ("d9", "da 00"), others inside the payload: "a3 6831"
    // announces three bytes and has two.
    std::string in = bytes(hex);
    Reader r(in);
    auto s = r.ReadStringOrBin();
    ASSERT_FALSE(s.has_value()) << hex;
    EXPECT_EQ(kindOf(s.error()), DecodeError::kShort) << hex;
  }
}

// The zero bytes after the headers are needed, since a count is refused unless the minimum for its
// elements is present: 8f announces 15 pairs and so needs 30 bytes.
TEST(ReaderTest, ContainerHeaders) {
  struct Case {
    std::string in;
    bool map;
    uint32_t n;
  };
  const Case cases[] = {
      {bytes("80"), true, 0},
      {bytes("8f") + std::string(30, '\0'), true, 15},
      {bytes("de 0002 0000 0000"), true, 2},
      {bytes("df 00000001 0000"), true, 1},
      {bytes("90"), false, 0},
      {bytes("9f") + std::string(15, '\0'), false, 15},
      {bytes("dc 0001 00"), false, 1},
      {bytes("dd 00000001 00"), false, 1},
  };
  for (const auto& c : cases) {
    Reader r(c.in);
    auto n = c.map ? r.ReadMapHeader() : r.ReadArrayHeader();
    ASSERT_TRUE(n.has_value()) << HexEncode(c.in) << n.error().Message();
    EXPECT_EQ(*n, c.n);
    // A fresh reader over the same bytes checks that neither method accepts the other's tags.
    Reader other(c.in);
    auto wrong = c.map ? other.ReadArrayHeader() : other.ReadMapHeader();
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(kindOf(wrong.error()), DecodeError::kWrongType);
  }
  // A count that cannot fit in the bytes left is rejected before anyone reserves for it.
  for (const char* hex : {"81 00", "df ffffffff", "dd ffffffff 00", "de 00", "9f"}) {
    std::string in = bytes(hex);
    Reader r(in);
    // The first byte selects the method that matches the tag; with the wrong one the result would
    // be a type mismatch instead of the short read under test.
    auto n = in[0] == '\x81' || in[0] == '\xdf' || in[0] == '\xde' ? r.ReadMapHeader() : r.ReadArrayHeader();
    ASSERT_FALSE(n.has_value()) << hex;
    EXPECT_EQ(kindOf(n.error()), DecodeError::kShort) << hex;
  }
}

TEST(ReaderTest, BoolAndNil) {
  std::string in = bytes("c2 c3 c0 00");
  Reader r(in);
  EXPECT_EQ(r.ReadBool().value(), false);
  EXPECT_EQ(r.ReadBool().value(), true);
  // This failure must leave the cursor on the nil, or the next line would not find it. The second
  // TryReadNil relies on the same rule for the final 00.
  EXPECT_FALSE(r.ReadBool().has_value());
  EXPECT_TRUE(r.TryReadNil());
  EXPECT_FALSE(r.TryReadNil());
  EXPECT_EQ(r.NextType(), Type::Int);
}

TEST(ReaderTest, SkipsEveryType) {
  const char* values[] = {
      "00",
      "ff",
      "c0",
      "c2",
      "c3",
      "cc 01",
      "cd 0001",
      "ce 00000001",
      "cf 0000000000000001",
      "d0 01",
      "d1 0001",
      "d2 00000001",
      "d3 0000000000000001",
      "ca 3f800000",
      "cb 3ff0000000000000",
      "a2 6162",
      "d9 01 61",
      "da 0001 61",
      "db 00000001 61",
      "c4 01 00",
      "c5 0001 00",
      "c6 00000001 00",
      "d4 01 00",
      "d5 01 0000",
      "d6 01 00000000",
      "d7 01 0000000000000000",
      "d8 01 00000000000000000000000000000000",
      "c7 02 05 0000",
      "c8 0001 05 00",
      "c9 00000001 05 00",
      "90",
      "92 01 a1 61",
      "dc 0001 c0",
      "dd 00000001 c0",
      "80",
      "81 a1 61 92 c0 81 00 c3",
      "de 0001 a1 61 00",
      "df 00000001 00 00",
      // nesting: array of map of array of ext
      "91 81 a1 6b 92 d4 01 00 c7 01 02 ff",
  };
  for (const char* hex : values) {
    const std::string v = bytes(hex);
    // The added byte is a complete integer, so skipping one value too many would succeed and be
    // caught only by the offset check.
    std::string in = v + "\x2a";
    Reader r(in);
    ASSERT_TRUE(r.Skip().has_value()) << hex;
    EXPECT_EQ(r.Offset(), v.size()) << hex;
    // Every strict prefix is a truncated value: a short error and no movement.
    for (size_t cut = 0; cut < v.size(); ++cut) {
      // Cutting "92 01 a1 61" to one byte fails at the array header, but cutting it to three fails
      // inside the second element, after the cursor has moved. The zero offset below then shows
      // that it was put back.
      Reader t(std::string_view(v).substr(0, cut));
      auto s = t.Skip();
      ASSERT_FALSE(s.has_value()) << hex << " cut at " << cut;
      EXPECT_EQ(kindOf(s.error()), DecodeError::kShort) << hex << " cut at " << cut;
      EXPECT_EQ(t.Offset(), 0u);
    }
  }
  // The array's count fits, so the failure comes from the element itself and must be reported as
  // invalid, not short.
  std::string invalid = bytes("91 c1");
  Reader r(invalid);
  auto s = r.Skip();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(kindOf(s.error()), DecodeError::kInvalid);
}

TEST(ReaderTest, DeepNestingDoesNotRecurse) {
  // A million one-element arrays, each holding the next, with a single integer in the innermost. A
  // reader that used a stack frame per level would risk running out of stack here.
  std::string in(1'000'000, '\x91');
  in.push_back('\x00');
  Reader r(in);
  ASSERT_TRUE(r.Skip().has_value());
  EXPECT_TRUE(r.AtEnd());
}

TEST(ReaderTest, RoundTripsWhatTheWriterWrites) {
  // Several values lie just past a limit: 128 after 127, -33 below the one-byte minimum of -32,
  // and -32769 below the 16-bit minimum.
  const int64_t ints[] = {0, 1, -1, 127, 128, -33, 32767, -32769, INT32_MAX, INT64_MIN, INT64_MAX};
  std::string out;
  AppendArrayHeader(out, std::size(ints));
  for (int64_t v : ints) AppendInt(out, v);
  // 70000 is above 65535, so the length needs the four-byte form.
  AppendString(out, std::string(70000, 'z'));
  Reader r(out);
  ASSERT_EQ(r.ReadArrayHeader().value(), std::size(ints));
  for (int64_t v : ints) EXPECT_EQ(r.ReadInt().value(), v);
  EXPECT_EQ(r.ReadString().value().size(), 70000u);
  EXPECT_TRUE(r.AtEnd());
}

TEST(ReaderTest, RandomBytesNeverReadOutOfBounds) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  for (int i = 0; i < 20000; ++i) {
    std::string in(rng() % 24, '\0');
    for (char& c : in) c = static_cast<char>(rng());
    Reader r(in);
    // Ends because a successful skip consumes at least one byte and a failed one stops the loop.
    while (!r.AtEnd() && r.Skip().has_value()) {
    }
    // The results are ignored, as random input may or may not decode. A failed read does not move,
    // so the next method then tries the same byte.
    Reader r2(in);
    (void)r2.ReadMapHeader();
    (void)r2.ReadStringOrBin();
    (void)r2.ReadInt();
    EXPECT_LE(r.Offset(), in.size());
  }
}

}  // namespace
}  // namespace zlk::msgpack
