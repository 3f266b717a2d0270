#include "platform/app_fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/file.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::platform {
namespace {

// The watchdog's record file is rewritten by root: a link planted in its place must make
// it neither read another file nor truncate and overwrite one.
TEST(LinuxAppFsTest, RefusesASymbolicLinkInTheFilesPlace) {
  testing::TempDir dir;
  const std::string target = dir.Write("passwd", "root:x:0:0::/root:/bin/sh\n");
  const std::string link = dir.File("pam_zelkora.watch");
  std::filesystem::create_symlink(target, link);
  AppFs& fs = LinuxAppFs();

  auto read = fs.ReadFile(link);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Errno(), ELOOP);
  EXPECT_FALSE(IsNotExist(read.error()));

  auto written = fs.WriteFile(link, "\x81", 0644);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Errno(), ELOOP);
  EXPECT_EQ(ReadWholeFile(target).value_or(""), "root:x:0:0::/root:/bin/sh\n");

  // A dangling link would otherwise create the file it names.
  const std::string dangling = dir.File("dangling.watch");
  std::filesystem::create_symlink(dir.File("created-elsewhere"), dangling);
  EXPECT_FALSE(fs.WriteFile(dangling, "\x81", 0644));
  EXPECT_FALSE(std::filesystem::exists(dir.File("created-elsewhere")));

  // A plain file still works both ways.
  const std::string plain = dir.File("plain.watch");
  ASSERT_TRUE(fs.WriteFile(plain, "abc", 0644));
  EXPECT_EQ(fs.ReadFile(plain).value_or(""), "abc");
  EXPECT_TRUE(IsNotExist(fs.ReadFile(dir.File("missing")).error()));
}

}  // namespace
}  // namespace zlk::platform
