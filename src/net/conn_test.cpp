#include "net/conn.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "net/conn_server.hpp"
#include "net/listener.hpp"
#include "testing/temp_dir.hpp"

namespace zlk::net {
namespace {

using namespace std::chrono_literals;

// A connected pair through a real listening socket: server end first.
struct Pair {
  std::shared_ptr<Listener> listener;
  std::shared_ptr<Conn> server;
  std::shared_ptr<Conn> client;
};

Pair connectPair(const testing::TempDir& dir) {
  Pair p;
  auto l = Listener::ListenUnix(dir.File("s.sock"));
  EXPECT_TRUE(l.has_value()) << l.error().Message();
  p.listener = *l;
  auto c = DialUnix(dir.File("s.sock"), 1s);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  p.client = *c;
  auto s = p.listener->Accept();
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  p.server = *s;
  return p;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(ConnTest, ReadsWhatThePeerWrote) {
  testing::TempDir dir;
  auto p = connectPair(dir);
  ASSERT_TRUE(p.client->Write("hello"));
  char buf[16];
  auto n = p.server->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "hello");
  EXPECT_EQ(p.server->LocalAddr(), dir.File("s.sock"));
}

TEST(ConnTest, PeerCloseReadsAsTheEndOfStreamValue) {
  testing::TempDir dir;
  auto p = connectPair(dir);
  p.client.reset();
  char buf[16];
  auto n = p.server->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(IsEndOfStream(n.error()));
  EXPECT_FALSE(shouldLogError(n.error()));
  EXPECT_FALSE(IsEndOfStream(Error::Wrap("read", n.error())));
}

TEST(ConnTest, ReadDeadlineGivesATimeout) {
  testing::TempDir dir;
  auto p = connectPair(dir);
  p.server->SetReadDeadline(DeadlineIn(100ms));
  char buf[16];
  auto n = p.server->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().IsTimeout());
  EXPECT_NE(n.error().Message().find("i/o timeout"), std::string::npos) << n.error().Message();
  // A deadline in the past fails at once; clearing it lets the read wait again.
  p.server->SetReadDeadline(DeadlineIn(-1s));
  EXPECT_FALSE(p.server->Read(buf).has_value());
  p.server->SetReadDeadline(Deadline{});
  ASSERT_TRUE(p.client->Write("x"));
  EXPECT_EQ(p.server->Read(buf).value_or(0), 1u);
}

// A deadline moved by another thread while a read waits counts from its new value: the
// read outlives the deadline it started with. (Kernel deadlines run on real time, so the
// test waits past the first one.)
TEST(ConnTest, ADeadlineMovedDuringAReadCountsFromItsNewValue) {
  testing::TempDir dir;
  auto p = connectPair(dir);
  const auto first = std::chrono::steady_clock::now() + 100ms;
  p.server->SetReadDeadline(first);
  std::atomic<bool> reading{false};
  Result<size_t> got = Fail(Error("not read"));
  std::thread reader([&] {
    char buf[16];
    reading = true;
    got = p.server->Read(buf);
  });
  while (!reading) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // the reader is in its wait by now, as a rule
  p.server->SetReadDeadline(DeadlineIn(30s));
  while (std::chrono::steady_clock::now() < first + 150ms) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(p.client->Write("x"));
  reader.join();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, 1u);
}

TEST(ConnTest, WriteDeadlineGivesATimeoutWhenThePeerDoesNotRead) {
  testing::TempDir dir;
  auto p = connectPair(dir);
  p.server->SetWriteDeadline(DeadlineIn(100ms));
  std::string chunk(1 << 20, 'x');
  Status st = Ok();
  for (int i = 0; i < 64 && st; ++i) st = p.server->Write(chunk);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().IsTimeout()) << st.error().Message();
}

TEST(ConnTest, CloseWakesABlockedReaderWithTheClosedError) {
  testing::TempDir dir;
  auto p = connectPair(dir);
  std::optional<Error> got;
  std::thread reader([&] {
    char buf[16];
    auto n = p.server->Read(buf);  // no deadline: only Close ends it
    if (!n) got = n.error();
  });
  // Give the reader time to block; the outcome is the same if it has not yet.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(p.server->Close());
  reader.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->Message().find(kClosedText), std::string::npos) << got->Message();
  EXPECT_FALSE(shouldLogError(got));
  // The peer sees the end of its stream; a second Close reports the closed error.
  char buf[4];
  auto n = p.client->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(IsEndOfStream(n.error()));
  auto again = p.server->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().Message().find(kClosedText), std::string::npos);
  EXPECT_FALSE(p.server->Write("x").has_value());
}

TEST(ConnTest, WriteToAPeerThatLeftIsABrokenPipe) {
  testing::TempDir dir;
  auto p = connectPair(dir);
  p.client.reset();
  Status st = Ok();
  for (int i = 0; i < 4 && st; ++i) st = p.server->Write("reply");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Errno(), EPIPE) << st.error().Message();
}

TEST(ConnTest, DialFailsForAMissingSocket) {
  testing::TempDir dir;
  auto c = DialUnix(dir.File("none.sock"), 1s);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Errno(), ENOENT);
  EXPECT_EQ(c.error().Message(), "dial unix " + dir.File("none.sock") + ": no such file or directory");
}

TEST(ListenerTest, CloseWakesAcceptAndRemovesTheFileItCreated) {
  testing::TempDir dir;
  auto l = Listener::ListenUnix(dir.File("l.sock"));
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(exists(dir.File("l.sock")));
  std::optional<Error> got;
  std::thread acceptor([&] {
    auto c = (*l)->Accept();
    if (!c) got = c.error();
  });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE((*l)->Close());
  acceptor.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Message(), "accept unix " + dir.File("l.sock") + ": use of closed network connection");
  EXPECT_FALSE(exists(dir.File("l.sock")));
  EXPECT_FALSE(DialUnix(dir.File("l.sock"), 1s).has_value());
}

TEST(ListenerTest, AnAdoptedSocketKeepsItsFileWhenClosed) {
  testing::TempDir dir;
  auto own = Listener::ListenUnix(dir.File("a.sock"));
  ASSERT_TRUE(own.has_value());
  // Adopt a duplicate, as if systemd had passed it.
  auto adopted = Listener::FromFd(::dup((*own)->Fd()));
  EXPECT_EQ(adopted->Addr(), dir.File("a.sock"));
  auto c = DialUnix(dir.File("a.sock"), 1s);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(adopted->Accept().has_value());
  ASSERT_TRUE(adopted->Close());
  adopted.reset();
  EXPECT_TRUE(exists(dir.File("a.sock")));
}

// The service manager keeps its own copy of a socket it hands over; closing ours (and
// waking the accept blocked on it) must leave the manager's copy taking connections.
TEST(ListenerTest, ClosingAnAdoptedSocketLeavesTheOtherCopyAccepting) {
  testing::TempDir dir;
  auto manager = Listener::ListenUnix(dir.File("m.sock"));
  ASSERT_TRUE(manager.has_value());
  auto adopted = Listener::FromFd(::dup((*manager)->Fd()));
  std::optional<Error> got;
  std::thread acceptor([&] {
    auto c = adopted->Accept();
    if (!c) got = c.error();
  });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(adopted->Close());
  acceptor.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->Message().find(kClosedText), std::string::npos) << got->Message();
  adopted.reset();  // our descriptor closed too
  auto c = DialUnix(dir.File("m.sock"), 1s);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_TRUE((*manager)->Accept().has_value());
  ASSERT_TRUE((*manager)->Close());
}

// A connection that arrives after a cycle's listener was closed waits in the queue for
// the next listener of the same socket.
TEST(ListenerTest, AConnectionAfterCloseWaitsForTheNextListenerOfASharedSocket) {
  testing::TempDir dir;
  auto own = Listener::ListenUnix(dir.File("s.sock"));
  ASSERT_TRUE(own.has_value());
  auto socket = std::make_shared<SocketFd>(::dup((*own)->Fd()));
  auto first = Listener::Share(socket, dir.File("s.sock"));
  ASSERT_TRUE(first->Close());
  auto c = DialUnix(dir.File("s.sock"), 1s);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(first->Accept().has_value());  // closed: it takes nothing
  first.reset();
  EXPECT_TRUE(exists(dir.File("s.sock")));  // a shared socket's file is not the listener's
  auto second = Listener::Share(socket, dir.File("s.sock"));
  auto taken = second->Accept();
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE((*c)->Write("x"));
  char b = 0;
  auto n = (*taken)->Read(std::span<char>(&b, 1));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(b, 'x');
  ASSERT_TRUE((*own)->Close());
}

TEST(ListenerTest, AnEmptyPathGivesAnAbstractSocket) {
  auto l = Listener::ListenUnix("");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_TRUE((*l)->Addr().starts_with("@")) << (*l)->Addr();
  EXPECT_TRUE((*l)->Close());
}

TEST(ListenerTest, ListenFailsWithThePathAndTheCause) {
  testing::TempDir dir;
  auto l = Listener::ListenUnix(dir.File("missing/x.sock"));
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Message(),
            "listen unix " + dir.File("missing/x.sock") + ": bind: no such file or directory");
  EXPECT_EQ(l.error().Errno(), ENOENT);
}

}  // namespace
}  // namespace zlk::net
