// Socket activation end to end: the real systemd-socket-activate binds two sockets (module
// then FTP) and starts a helper that obtains its listeners like the agent does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "net/conn.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace zlk::net {
namespace {

using namespace std::chrono_literals;

ino_t inode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Connects to `path` and reads one line, retrying (for at most 10 s) while the socket is
// not there yet or is being replaced.
std::string askLine(const std::string& path, const std::string& wantPrefix) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    auto c = DialUnix(path, 1s);
    if (!c) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    (*c)->SetReadDeadline(DeadlineIn(5s));
    std::string line;
    char buf[512];
    while (line.find('\n') == std::string::npos) {
      auto n = (*c)->Read(buf);
      if (!n) break;
      line.append(buf, *n);
    }
    if (line.starts_with(wantPrefix)) return line.substr(0, line.find('\n'));
  }
  return "";
}

TEST(ActivationTest, TwoActivatedSocketsServeModuleThenFtpAndAgainAfterAReload) {
  testing::TempDir dir;
  std::string a = dir.File("module.sock"), b = dir.File("ftp.sock");
  ::mkdir(dir.File("systemd").c_str(), 0755);  // stands for /run/systemd/system

  std::vector<std::string> args = {"systemd-socket-activate", "-l", a, "-l", b, ZLK_ACTIVATION_HELPER,
                                   dir.File("systemd"),       a,    b};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // The activator binds both sockets and starts the helper on the first connection.
  auto until = std::chrono::steady_clock::now() + 10s;
  while ((inode(a) == 0 || inode(b) == 0) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ino_t aBefore = inode(a), bBefore = inode(b);
  EXPECT_EQ(askLine(a, "module"), "module " + a + " env=unset");
  EXPECT_EQ(inode(a), aBefore);  // no file removed or created under activation
  EXPECT_EQ(inode(b), bBefore);
  EXPECT_EQ(askLine(b, "ftp"), "ftp " + b);
  // The reload serves the very sockets that were handed over: no fallback, no new file.
  EXPECT_EQ(askLine(a, "again"), "again " + a + " none");
  EXPECT_EQ(inode(a), aBefore);

  int status = -1;
  bool reaped = false;
  until = std::chrono::steady_clock::now() + 10s;
  while (!(reaped = ::waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  if (!reaped) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The activator's files stay: they are not ours to remove.
  EXPECT_EQ(inode(a), aBefore);
  EXPECT_EQ(inode(b), bBefore);
}

}  // namespace
}  // namespace zlk::net
