#include "config/shared_key.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "testing/fake_clock.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "zlk/settings.hpp"

namespace zlk::config {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The key follows its file, looked at no more than once a second on the clock, by the
// same rules as a load.
TEST(SharedKeyFileTest, FollowsTheFileAtMostOnceASecond) {
  zlk::testing::TempDir dir;
  FakeClock clock;
  zlk::testing::LogCapture logs;
  const std::string path = dir.Write("key", "first\n");
  SharedKeyFile key(path, LoadSharedKey(path), clock);
  EXPECT_EQ(*key.Get(), "first");

  dir.Write("key", "second");
  clock.Advance(milliseconds(999));
  EXPECT_EQ(*key.Get(), "first") << "not looked at again within the second";
  clock.Advance(milliseconds(1));
  EXPECT_EQ(*key.Get(), "second");
  EXPECT_TRUE(logs.Contains("Key file " + path + " changed")) << logs.Text();

  struct Step {
    const char* what;
    std::function<void()> change;
    std::string key;
  } steps[] = {
      // Replaced the way an editor or an installer does: a new file renamed over the path.
      {"renamed over", [&] { std::filesystem::rename(dir.Write("key.new", " third \n"), path); }, "third"},
      {"same size, new content", [&] { dir.Write("key", "fourth\n\n"); }, "fourth"},
      {"emptied", [&] { dir.Write("key", "\n"); }, settings::kFallbackSharedKey},
      {"written again", [&] { dir.Write("key", "fifth"); }, "fifth"},
      {"removed", [&] { std::filesystem::remove(path); }, settings::kFallbackSharedKey},
      {"back", [&] { dir.Write("key", "sixth"); }, "sixth"},
  };
  for (const Step& s : steps) {
    s.change();
    clock.Advance(seconds(1));
    EXPECT_EQ(*key.Get(), s.key) << s.what;
  }

  // Nothing changed: no new line.
  logs.Clear();
  clock.Advance(seconds(5));
  EXPECT_EQ(*key.Get(), "sixth");
  EXPECT_FALSE(logs.Contains("changed")) << logs.Text();
}

// A change between the load and the start of the watch is seen at the first look.
TEST(SharedKeyFileTest, FirstLookReadsTheFileWhateverItShows) {
  zlk::testing::TempDir dir;
  FakeClock clock;
  const std::string path = dir.Write("key", "loaded");
  const std::string loaded = LoadSharedKey(path);
  dir.Write("key", "later");
  SharedKeyFile key(path, loaded, clock);
  EXPECT_EQ(*key.Get(), "loaded");
  clock.Advance(seconds(1));
  EXPECT_EQ(*key.Get(), "later");
}

// A request with a wrong signature has the file looked at at once; an unchanged file is
// not read again, however often that happens.
TEST(SharedKeyFileTest, RecheckLooksAtOnceAndReadsOnlyAChangedFile) {
  zlk::testing::TempDir dir;
  FakeClock clock;
  zlk::testing::LogCapture logs;
  const std::string path = dir.Write("key", "old");
  SharedKeyFile key(path, LoadSharedKey(path), clock);
  dir.Write("key", "new");
  EXPECT_EQ(*key.Recheck(), "new");
  EXPECT_EQ(*key.Get(), "new");
  EXPECT_EQ(count(logs.Text(), "changed"), 1) << logs.Text();
  std::filesystem::permissions(path, std::filesystem::perms(0644));  // open to all: warned when read
  logs.Clear();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*key.Recheck(), "new");
  EXPECT_EQ(count(logs.Text(), "can be read or written by any user"), 1) << "read once, on the change\n"
                                                                         << logs.Text();
}

// Requests on many workers read the key while one of them looks at a changing file.
TEST(SharedKeyFileTest, ReadersOnManyThreadsWhileTheFileChanges) {
  zlk::testing::TempDir dir;
  FakeClock clock;
  const std::string path = dir.Write("key", "key-0");
  SharedKeyFile key(path, LoadSharedKey(path), clock);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      while (!done.load()) {
        std::shared_ptr<const std::string> k = t % 2 == 0 ? key.Get() : key.Recheck();
        ASSERT_EQ(k->rfind("key-", 0), 0u) << *k;
      }
    });
  }
  for (int i = 1; i <= 50; ++i) {
    std::filesystem::rename(dir.Write("key.new", "key-" + std::to_string(i)), path);
    clock.Advance(seconds(1));
  }
  done = true;
  for (auto& r : readers) r.join();
  clock.Advance(seconds(1));
  EXPECT_EQ(*key.Get(), "key-50");
}

}  // namespace
}  // namespace zlk::config
