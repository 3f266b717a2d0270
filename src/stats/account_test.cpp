/*
 * Checks the rewritten license text and the id taken from valid documents, and that unusable ones
 * fail in ReadAccountRecord but become a default record with one warning in LoadAccountRecord.
 */
#include "stats/account.hpp"

#include <gtest/gtest.h>

#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::stats {
namespace {

TEST(AccountRecordTest, PassesTheDocumentThroughAndTakesItsId) {
  zlk::testing::TempDir dir;
  // The values cover the writer's branches: -2 is signed, 2.5 a float, and big is the largest
  // uint64_t, which would change if it passed through a signed or floating type.
  std::string path =
      dir.Write("account.json",
                "{ \"plan\": \"pro <x>\",\n \"id\": \"srv-7\", \"n\": [1, -2, 2.5, true, null],"
                " \"big\": 18446744073709551615, \"o\": {} }\n");
  auto rec = ReadAccountRecord(path);
  ASSERT_TRUE(rec) << rec.error().Message();
  // Member order kept, white space gone, strings escaped as in the rest of the upload.
  EXPECT_EQ(
      rec->license,
      R"({"plan":"pro \u003cx\u003e","id":"srv-7","n":[1,-2,2.5,true,null],"big":18446744073709551615,"o":{}})");
  EXPECT_EQ(rec->serverId, "srv-7");
}

TEST(AccountRecordTest, IdMustBeAString) {
  zlk::testing::TempDir dir;
  // All three documents are valid objects, so they pass through unchanged and only the id stays
  // empty.
  for (const char* doc : {R"({"id":42})", R"({"name":"x"})", R"({"id":null})"}) {
    auto rec = ReadAccountRecord(dir.Write("a.json", doc));
    ASSERT_TRUE(rec) << doc;
    EXPECT_EQ(rec->serverId, "") << doc;
    EXPECT_EQ(rec->license, doc);
  }
}

TEST(AccountRecordTest, UnusableDocumentGivesEmptyRecordAndOneWarning) {
  zlk::testing::TempDir dir;
  struct Case {
    std::string name;
    std::string path;
  };
  // The missing file and the directory fail on reading, the array on the object check, and the
  // broken, empty and bad UTF-8 texts in the parser. The deep one is valid JSON, but its 100
  // nested arrays exceed the limit of 64.
  const Case cases[] = {
      {"missing", dir.File("absent.json")},
      {"not json", dir.Write("bad.json", "{\"id\": ")},
      {"not an object", dir.Write("arr.json", "[\"id\"]")},
      {"empty", dir.Write("empty.json", "")},
      {"bad utf-8", dir.Write("utf.json", "{\"id\":\"\xff\"}")},
      {"too deep", dir.Write("deep.json", "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}")},
      {"a directory", dir.Path()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ReadAccountRecord(c.path)) << c.name;
    // Created after the direct read and anew for each case, so the single line counted below comes
    // from LoadAccountRecord.
    zlk::testing::LogCapture logs;
    AccountRecord rec = LoadAccountRecord(c.path);
    EXPECT_EQ(rec.license, "{}") << c.name;
    EXPECT_EQ(rec.serverId, "") << c.name;
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("level=warning"), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace zlk::stats
