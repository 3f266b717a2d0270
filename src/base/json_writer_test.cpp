/*
 * Builds one nested document to check comma placement around empty containers, keys and raw
 * values.
 */
#include "base/json_writer.hpp"

#include <gtest/gtest.h>

namespace zlk {
namespace {

TEST(JsonWriterTest, NestsWithCommasOnlyBetweenElements) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  // The largest uint64_t must come out unsigned, not as -1 like the element before it.
  w.Uint(18446744073709551615u);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("b");
  w.Bool(false);
  w.Key("c");
  w.Null();
  w.Key("d");
  w.Raw(R"({"x":1.5})");
  w.EndObject();
  EXPECT_EQ(w.Text(), R"({"a":[-1,18446744073709551615,{},[]],"b":false,"c":null,"d":{"x":1.5}})");
}

}  // namespace
}  // namespace zlk
