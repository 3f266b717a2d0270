/*
 * Runs ReadWholeFile on real files in a temporary directory. One test walks the size limit from
 * both sides, the other checks that a failure's message gives the failing step, the path and the
 * reason.
 */
#include "base/file.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace zlk {
namespace {

TEST(ReadWholeFileTest, ReadsUpToTheLimitAndNoFurther) {
  testing::TempDir dir;
  const std::string big(20000, 'x');  // more than one read buffer
  dir.Write("big", big);
  dir.Write("empty", "");

  auto all = ReadWholeFile(dir.File("big"));
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, big);
  // The limit is inclusive: 20000 bytes pass under a limit of 20000, and a limit one byte lower
  // fails below.
  auto exact = ReadWholeFile(dir.File("big"), big.size());
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), big.size());
  auto empty = ReadWholeFile(dir.File("empty"), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  auto over = ReadWholeFile(dir.File("big"), big.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "read " + dir.File("big") + ": file larger than 19999 bytes");
}

TEST(ReadWholeFileTest, SystemErrorsNameTheStepAndPath) {
  testing::TempDir dir;
  auto missing = ReadWholeFile(dir.File("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir.File("missing") + ": no such file or directory");
  EXPECT_EQ(missing.error().Errno(), ENOENT);

  // A directory can be opened for reading, so the error appears only at the read step and the
  // message starts with "read".
  auto directory = ReadWholeFile(dir.Path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(), "read " + dir.Path() + ": is a directory");
}

}  // namespace
}  // namespace zlk
