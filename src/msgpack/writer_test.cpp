/*
 * Pins the exact bytes the writer produces, compared as hex text, at the values where one encoded
 * form gives way to the next. The integer, string and container tests also compare the size
 * functions with the expected or written length, so the two sets of range checks cannot drift
 * apart unnoticed at these boundaries.
 */
#include "msgpack/writer.hpp"

#include <gtest/gtest.h>

#include "base/strings.hpp"

namespace zlk::msgpack {
namespace {

std::string hexOf(void (*append)(std::string&, int64_t), int64_t v) {
  std::string out;
  append(out, v);
  return HexEncode(out);
}

TEST(WriterTest, IntegersTakeTheShortestSignedForm) {
  struct Case {
    int64_t value;
    const char* hex;
  };
  // The values come in pairs around each limit: 127 is the last single byte and 128 needs three,
  // while -32 is the last negative single byte and -33 needs two.
  const Case cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "d10080"},
      {200, "d100c8"},  // never 0xcc
      {32767, "d17fff"},
      {32768, "d200008000"},
      {2147483647, "d27fffffff"},
      {2147483648, "d30000000080000000"},
      {INT64_MAX, "d37fffffffffffffff"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0df"},
      {-128, "d080"},
      {-129, "d1ff7f"},
      {-32768, "d18000"},
      {-32769, "d2ffff7fff"},
      {-2147483648LL, "d280000000"},
      {-2147483649LL, "d3ffffffff7fffffff"},
      {INT64_MIN, "d38000000000000000"},
      {1700000000, "d26553f100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexOf(AppendInt, c.value), c.hex) << c.value;
    // Two hex digits stand for one byte, so "d10080" means a size of 3.
    EXPECT_EQ(IntSize(c.value), std::string(c.hex).size() / 2) << c.value;
  }
}

TEST(WriterTest, StringAndBinHeadersBySize) {
  struct Case {
    size_t len;
    const char* header;
  };
  // Each length is the last of one header form or the first of the next, apart from 0, the empty
  // string.
  const Case strCases[] = {{0, "a0"},       {31, "bf"},        {32, "d920"},         {255, "d9ff"},
                           {256, "da0100"}, {65535, "daffff"}, {65536, "db00010000"}};
  for (const auto& c : strCases) {
    std::string out;
    AppendString(out, std::string(c.len, 'x'));
    const std::string h = c.header;
    // Only the header is compared as hex; the total size below then shows that the payload follows
    // in full.
    EXPECT_EQ(HexEncode(out.substr(0, h.size() / 2)), h) << c.len;
    EXPECT_EQ(out.size(), h.size() / 2 + c.len);
    EXPECT_EQ(StringHeaderSize(c.len), h.size() / 2);
  }
  // Length 0 already has a separate length byte here, unlike the empty string's single a0.
  const Case binCases[] = {{0, "c400"}, {255, "c4ff"}, {256, "c50100"}, {65536, "c600010000"}};
  for (const auto& c : binCases) {
    std::string out;
    AppendBin(out, std::string(c.len, 'x'));
    const std::string h = c.header;
    EXPECT_EQ(HexEncode(out.substr(0, h.size() / 2)), h) << c.len;
  }
}

TEST(WriterTest, ContainerHeadersBySize) {
  struct Case {
    uint32_t n;
    const char* map;
    const char* array;
  };
  // Maps and arrays switch form at the same counts, which is why one ContainerHeaderSize serves
  // both and is checked against the map alone.
  const Case cases[] = {{0, "80", "90"},
                        {15, "8f", "9f"},
                        {16, "de0010", "dc0010"},
                        {65535, "deffff", "dcffff"},
                        {65536, "df00010000", "dd00010000"}};
  for (const auto& c : cases) {
    std::string m, a;
    AppendMapHeader(m, c.n);
    AppendArrayHeader(a, c.n);
    EXPECT_EQ(HexEncode(m), c.map) << c.n;
    EXPECT_EQ(HexEncode(a), c.array) << c.n;
    EXPECT_EQ(ContainerHeaderSize(c.n), m.size());
  }
}

TEST(WriterTest, NilAndBool) {
  // All three calls share one buffer, so this also shows that each appends and leaves earlier
  // bytes in place.
  std::string out;
  AppendNil(out);
  AppendBool(out, false);
  AppendBool(out, true);
  EXPECT_EQ(HexEncode(out), "c0c2c3");
}

}  // namespace
}  // namespace zlk::msgpack
