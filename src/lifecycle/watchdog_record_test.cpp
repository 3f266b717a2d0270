#include "lifecycle/watchdog_record.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/strings.hpp"
#include "platform/app_fs.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::lifecycle {
namespace {

const std::string kHead = "81aa74696d657374616d7073";  // map of 1, "timestamps"

TEST(WatchdogRecordTest, WritesTheExactBytes) {
  struct Case {
    std::vector<int64_t> ts;
    std::string hex;
  };
  std::vector<Case> cases = {
      {{}, kHead + "90"},
      {{1700000000123456789}, kHead + "91d317979cfe3d85cd15"},
      {{0, 127, 128, 32767, 32768, -1, -33}, kHead + "97007fd10080d17fffd200008000ffd0df"},
  };
  std::vector<int64_t> fifteen(15, 1), sixteen(16, 1), big(65536, 1);
  std::string fifteenHex = kHead + "9f";
  for (int i = 0; i < 15; ++i) fifteenHex += "01";
  cases.push_back({fifteen, fifteenHex});
  for (const auto& c : cases) EXPECT_EQ(HexEncode(FailureWatchdogRecord{c.ts}.MarshalMsg()), c.hex);
  EXPECT_EQ(HexEncode(FailureWatchdogRecord{sixteen}.MarshalMsg()).substr(0, 30), kHead + "dc0010");
  EXPECT_EQ(HexEncode(FailureWatchdogRecord{big}.MarshalMsg()).substr(0, 34), kHead + "dd00010000");
  EXPECT_EQ(FailureWatchdogRecord{{1700000000123456789}}.MarshalMsg().size(), 22u);

  // The missing tool's mark is a second entry, present only while set.
  FailureWatchdogRecord marked{{5}, 7};
  EXPECT_EQ(HexEncode(marked.MarshalMsg()),
            "82aa74696d657374616d70739105" + HexEncode("\xb3tool_missing_logged") + "07");
  FailureWatchdogRecord back;
  ASSERT_TRUE(back.UnmarshalMsg(marked.MarshalMsg()).has_value());
  EXPECT_EQ(back.Timestamps, std::vector<int64_t>{5});
  EXPECT_EQ(back.ToolMissingLogged, 7);
}

TEST(WatchdogRecordTest, ReadsTolerantly) {
  using V = std::vector<int64_t>;
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
    V want;
  };
  const Case cases[] = {
      {"empty file", "", true, {}},
      {"exact form", kHead + "92d317979cfe3d85cd1501", true, {1700000000123456789, 1}},
      {"other entries in any order",
       "83a17801"
       "aa74696d657374616d7073"
       "92cf0000000000000005ce00000006"
       "a179c0",
       true,
       {5, 6}},
      {"unsigned and narrow forms", kHead + "94cc05cd0100d0ffd10102", true, {5, 256, -1, 258}},
      {"non-string key skipped",
       "82"
       "01"
       "a3616263"
       "aa74696d657374616d7073"
       "9101",
       true,
       {1}},
      {"nil list", kHead + "c0", true, {}},
      {"bytes after the map ignored",
       kHead + "9101"
               "ffffc1",
       true,
       {1}},
      {"map without the key", "81a17801", true, {}},
      {"extreme values", kHead + "92d38000000000000000d37fffffffffffffff", true, {INT64_MIN, INT64_MAX}},
      {"garbage", "6761726261676521", false, {}},
      {"not a map", "9101", false, {}},
      {"truncated list", kHead + "93d317979cfe", false, {}},
      {"element not an integer", kHead + "91a161", false, {}},
      {"uint64 beyond int64", kHead + "91cfffffffffffffffff", false, {}},
      {"array claims more than there is", kHead + "ddffffffff01", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 42 makes both outcomes visible: a good input must replace it, even with an empty list,
    // and a bad one must leave it.
    FailureWatchdogRecord r{{42}};
    auto bytes = HexDecode(c.hex);
    ASSERT_TRUE(bytes.has_value());
    auto st = r.UnmarshalMsg(*bytes);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Message());
    EXPECT_EQ(r.Timestamps, c.ok ? c.want : V{42});  // unchanged on error
  }
}

TEST(WatchdogRecordTest, RandomBytesNeverCrash) {
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; ++i) {
    std::string data = HexDecode(kHead).value();
    // Even rounds keep the valid prefix so that the noise reaches the list decoder; odd rounds are
    // noise from the first byte. The fixed seed makes a failing round repeatable.
    if (i % 2) data.clear();
    size_t n = rng() % 40;
    for (size_t j = 0; j < n; ++j) data += static_cast<char>(rng());
    FailureWatchdogRecord r;
    (void)r.UnmarshalMsg(data);
  }
}

TEST(WatchdogRecordTest, FileRoundTripAndMissingFile) {
  testing::TempDir dir;
  FailureWatchdogRecord r;
  auto missing = r.ReadFromFile(dir.File("w"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(platform::IsNotExist(missing.error()));

  FailureWatchdogRecord out{{1, 2, 1700000000000000000}};
  ASSERT_TRUE(out.DumpToFile(dir.File("w")).has_value());
  ASSERT_TRUE(r.ReadFromFile(dir.File("w")).has_value());
  EXPECT_EQ(r.Timestamps, out.Timestamps);

  auto noDir = out.DumpToFile(dir.File("nodir/w"));  // the directory is not created
  ASSERT_FALSE(noDir.has_value());
  EXPECT_TRUE(platform::IsNotExist(noDir.error()));
}

}  // namespace
}  // namespace zlk::lifecycle
