/*
 * Tests descriptor ownership, unix socket connects and readiness waits against real kernel
 * objects. The ownership tests use pipe ends and ask the kernel whether a number is still open,
 * since the wrapper's own state cannot show a missing or repeated close. The socket tests bind
 * their listeners in a temporary directory and compare error numbers, and the wait tests use a
 * connected socket pair.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "testing/temp_dir.hpp"

namespace zlk {
namespace {

using namespace std::chrono_literals;

// F_GETFD changes nothing and fails only when the number is not an open descriptor.
bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// A bound unix socket of `type`, listening when it is a stream socket.
OwnedFd bindUnix(const std::string& path, int type, int backlog = 8) {
  OwnedFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd.Get(), backlog), 0);
  }
  return fd;
}

TEST(OwnedFdTest, ClosesItsDescriptorExactlyOnce) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // Kept apart from the owners, so the number can still be checked after they have let go of it.
  const int number = p[0];
  OwnedFd keepWrite(p[1]);
  {
    OwnedFd first(number);
    OwnedFd owner(std::move(first));
    // A move leaves -1 behind, so the destructor of `first` closes nothing.
    EXPECT_FALSE(first.Valid());
    EXPECT_EQ(owner.Get(), number);
    ASSERT_TRUE(owner.Close());
    EXPECT_FALSE(isOpen(number));
    // The number is free again and something else opens it: neither a second Close nor
    // the destructor may touch that descriptor.
    ASSERT_EQ(::dup2(keepWrite.Get(), number), number);
    // The first Close already set the held number to -1, so this one succeeds without a system
    // call.
    EXPECT_TRUE(owner.Close());
  }
  // Both owners are destroyed by now; the duplicate made above must have survived them.
  EXPECT_TRUE(isOpen(number));
  ::close(number);
}

TEST(OwnedFdTest, MovingOverAnOwnerClosesWhatItHeldAndReleaseHandsTheNumberOn) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  OwnedFd owner(p[0]);
  // Move assignment must close the read end before it takes over the write end, or p[0] would
  // leak.
  owner = OwnedFd(p[1]);
  EXPECT_FALSE(isOpen(p[0]));
  EXPECT_EQ(owner.Get(), p[1]);

  int released = owner.Release();
  EXPECT_FALSE(owner.Valid());
  {
    OwnedFd empty(std::move(owner));  // holds nothing: closes nothing
  }
  // Neither the emptied owner nor the one built from it may have closed the released number.
  EXPECT_TRUE(isOpen(released));
  ::close(released);
}

TEST(ConnectUnixTest, ConnectsOrGivesTheSystemErrorNumber) {
  testing::TempDir dir;
  const std::string stream = dir.File("stream.sock");
  const std::string dgram = dir.File("dgram.sock");
  // Both sockets stay open until the test ends: a path whose socket has been closed would refuse
  // the connect.
  OwnedFd listener = bindUnix(stream, SOCK_STREAM);
  OwnedFd receiver = bindUnix(dgram, SOCK_DGRAM);

  struct Case {
    const char* name;
    std::string path;
    int type;
    int wantErrno;  // 0: connected
  } cases[] = {
      {"stream listener", stream, SOCK_STREAM, 0},
      {"datagram socket", dgram, SOCK_DGRAM, 0},
      {"datagram to a stream listener (a syslog daemon that serves only streams)", stream, SOCK_DGRAM,
       EPROTOTYPE},
      {"nothing at the path", dir.File("missing.sock"), SOCK_STREAM, ENOENT},
      {"path longer than a socket address holds", dir.File(std::string(sizeof(sockaddr_un{}.sun_path), 'x')),
       SOCK_STREAM, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = ConnectUnix(c.path, c.type, 1s);
    if (c.wantErrno != 0) {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().Errno(), c.wantErrno) << fd.error().Message();
      continue;
    }
    ASSERT_TRUE(fd) << fd.error().Message();
    EXPECT_NE(::fcntl(fd->Get(), F_GETFD) & FD_CLOEXEC, 0);  // never leaks into a started command
    // Sending without an address works for the datagram case only because the socket is connected.
    EXPECT_EQ(::send(fd->Get(), "x", 1, MSG_NOSIGNAL), 1);
  }
}

TEST(ConnectUnixTest, SendTimeoutEndsAConnectToAFullBacklog) {
  testing::TempDir dir;
  const std::string path = dir.File("full.sock");
  OwnedFd listener = bindUnix(path, SOCK_STREAM, 0);  // never accepts
  std::vector<OwnedFd> waiting;
  // How many connections fit is left to the kernel, so the loop goes on until a connect times out,
  // for at most 16 tries.
  for (int i = 0; i < 16; ++i) {
    auto fd = ConnectUnix(path, SOCK_STREAM, 20ms);
    if (!fd) {
      EXPECT_EQ(fd.error().Errno(), EAGAIN) << fd.error().Message();
      return;
    }
    waiting.push_back(std::move(*fd));
  }
  FAIL() << "the backlog never filled";
}

TEST(WaitReadyTest, EndsWhenReadyOrAtTheDeadline) {
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  OwnedFd a(sp[0]);
  OwnedFd b(sp[1]);

  // Nothing has been sent yet, so only the deadline can end this wait.
  auto quiet = WaitReady(a.Get(), POLLIN, std::chrono::steady_clock::now() + 20ms);
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(quiet.error().IsTimeout());
  EXPECT_TRUE(WaitReady(a.Get(), POLLOUT, std::chrono::steady_clock::now() + 1s));

  ASSERT_EQ(::send(b.Get(), "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(WaitReady(a.Get(), POLLIN, Deadline{}));  // no deadline, data waiting

  // A peer that went away makes the socket ready: the next read tells the end.
  char c;
  // Takes the waiting byte first; otherwise that byte, and not the hang-up, would make the socket
  // readable.
  ASSERT_EQ(::recv(a.Get(), &c, 1, 0), 1);
  ASSERT_TRUE(b.Close());
  EXPECT_TRUE(WaitReady(a.Get(), POLLIN, std::chrono::steady_clock::now() + 10s));
}

}  // namespace
}  // namespace zlk
