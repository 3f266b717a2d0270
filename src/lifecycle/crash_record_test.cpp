#include "lifecycle/crash_record.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file.hpp"
#include "lifecycle/watchdog.hpp"
#include "lifecycle/watchdog_record.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::lifecycle {
namespace {

// Runs the helper and returns its wait status.
int runHelper(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string helper = ZLK_CRASH_HELPER;
  argv.push_back(helper.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The helper's fault is expected: no core file from the tests.
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::vector<int64_t> recorded(const std::string& path) {
  FailureWatchdogRecord rec;
  auto st = rec.ReadFromFile(path);
  EXPECT_TRUE(st) << st.error().Message();
  return rec.Timestamps;
}

// Each way the process can die is recorded exactly once, and the process still dies the
// way it would have without the capture.
TEST(CrashCaptureTest, FatalEndsAreRecordedOnce) {
  struct Case {
    std::string mode;
    int signal;  // 0: a clean exit with status 0
    size_t records;
  };
  const Case cases[] = {
      {"segv", SIGSEGV, 1},
      {"abort", SIGABRT, 1},
      {"terminate", SIGABRT, 1},
      {"thread-throw", SIGABRT, 1},
      {"captured-throw", SIGABRT, 1},  // the fault capture's record, not a second one
      {"exit", 0, 0},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::string file = dir.File("watch");
    int status = runHelper({c.mode, file, "10"});
    if (c.signal == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.mode << " status " << status;
      EXPECT_FALSE(std::filesystem::exists(file)) << c.mode;
      continue;
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << c.mode << " status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal) << c.mode;
    auto ts = recorded(file);
    EXPECT_EQ(ts.size(), c.records) << c.mode;
    // The file is the watchdog's own form: 22 bytes for one real timestamp.
    EXPECT_EQ(std::filesystem::file_size(file), 22u) << c.mode;
  }
}

// A crash loop trips the watchdog: the crash that makes one too many runs the command
// and leaves the newest Limit timestamps.
TEST(CrashCaptureTest, CrashOverTheLimitRunsTheCommand) {
  for (std::string mode : {"segv", "abort"}) {
    testing::TempDir dir;
    std::string file = dir.File("watch");
    std::string marker = dir.File("ran");
    std::vector<std::string> args = {
        mode, file, "2", "/bin/sh", "-c", "echo \"$0 $*\" >> '" + marker + "'", "config"};
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(WIFSIGNALED(runHelper(args))) << mode;
    EXPECT_FALSE(std::filesystem::exists(marker)) << mode << ": within the limit nothing runs";
    EXPECT_EQ(recorded(file).size(), 2u) << mode;

    auto before = recorded(file);
    EXPECT_TRUE(WIFSIGNALED(runHelper(args))) << mode;
    auto after = recorded(file);
    ASSERT_EQ(after.size(), 2u) << mode;
    EXPECT_EQ(after[0], before[1]) << mode << ": the oldest was dropped";
    auto ran = ReadWholeFile(marker);
    ASSERT_TRUE(ran) << mode;
    EXPECT_EQ(*ran, "config \n") << mode;
  }
}

TEST(CrashCaptureTest, DisabledRecordsNothing) {
  testing::TempDir dir;
  std::string file = dir.File("watch");
  FailureWatchdog w(file, [] { return Ok(); });
  w.Configure(std::chrono::hours(1), 10, false);
  EXPECT_FALSE(RecordCrash(w, 1'700'000'000'000'000'000));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// The crash path reads what the watchdog's reader reads and writes the same bytes.
TEST(CrashRecordCodecTest, SameBytesAsTheRecord) {
  const std::vector<std::vector<int64_t>> lists = {
      {},
      {1'700'000'000'000'000'000},
      {0, 1, 127, 128, 32767, 32768, 2147483647, 2147483648, -1, -32, -33, -128, -129, -32768, -32769,
       INT32_MIN, int64_t{INT32_MIN} - 1, INT64_MIN, INT64_MAX},
      std::vector<int64_t>(16, 1'700'000'000'000'000'000),
  };
  for (const auto& list : lists) {
    FailureWatchdogRecord rec;
    rec.Timestamps = list;
    std::string want = rec.MarshalMsg();
    char out[1024];
    size_t n = EncodeTimestamps(list.data(), list.size(), out, sizeof out);
    EXPECT_EQ(std::string(out, n), want) << list.size();
    int64_t back[64];
    size_t count = 0;
    ASSERT_TRUE(DecodeTimestamps(want, back, 64, &count)) << list.size();
    EXPECT_EQ(std::vector<int64_t>(back, back + count), list);
  }
}

TEST(CrashRecordCodecTest, ToleratesWhatTheReaderTolerates) {
  struct Case {
    std::string name;
    std::string bytes;
    bool ok;
    std::vector<int64_t> want;
  };
  const std::string key =
      "\xaa"
      "timestamps";
  const Case cases[] = {
      {"empty file", "", true, {}},
      {"other entries first",
       std::string("\x82\xa1x\x92\xc0\x81\xa1y\xcb", 9) + std::string(8, '\0') + key + "\x92\x01\xcc\xff",
       true,
       {1, 255}},
      {"map16 and nil list", std::string("\xde\x00\x01", 3) + key + "\xc0", true, {}},
      {"bin key", "\x81\xc4\x0atimestamps\x91\x05", true, {5}},
      {"non-text key", std::string("\x82\x01\x02", 3) + key + "\x91\x07", true, {7}},
      {"bytes after the map", "\x81" + key + "\x91\x03\xff\xff", true, {3}},
      {"garbage", "not msgpack", false, {}},
      {"cut short", "\x81" + key + "\x92\x01", false, {}},
      {"uint64 beyond int64", "\x81" + key + "\x91\xcf\xff\xff\xff\xff\xff\xff\xff\xff", false, {}},
      {"string element", "\x81" + key + "\x91\xa1x", false, {}},
  };
  for (const auto& c : cases) {
    FailureWatchdogRecord rec;
    EXPECT_EQ(static_cast<bool>(rec.UnmarshalMsg(c.bytes)), c.ok) << c.name << ": the reader disagrees";
    int64_t out[8];
    size_t n = 0;
    EXPECT_EQ(DecodeTimestamps(c.bytes, out, 8, &n), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(std::vector<int64_t>(out, out + n), c.want) << c.name;
    }
  }
  // More timestamps than the buffer holds: left alone rather than cut.
  FailureWatchdogRecord big;
  big.Timestamps.assign(9, 1);
  int64_t out[8];
  size_t n = 0;
  EXPECT_FALSE(DecodeTimestamps(big.MarshalMsg(), out, 8, &n));
}

}  // namespace
}  // namespace zlk::lifecycle
