/*
 * Exercises the queues and WaitGroup, with real threads where blocking matters. The assertions
 * hold for whichever thread runs first, so no test sleeps to force an order.
 */
#include "base/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zlk {
namespace {

TEST(HandoffQueueTest, SendWaitsUntilTaken) {
  HandoffQueue<int> q;
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(q.Send(7));
    sent = true;
  });
  auto v = q.Receive();
  // Receive may return before the sender has set the flag; only the join guarantees that it is
  // visible.
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(v, 7);
}

TEST(HandoffQueueTest, CloseReleasesSenderWithoutDelivery) {
  HandoffQueue<int> q;
  std::thread t([&] { EXPECT_FALSE(q.Send(1)); });
  // The sender may be waiting already or arrive after the close; Send returns false either way, as
  // nobody receives before the join.
  while (!q.Closed()) {
    q.Close();
  }
  t.join();
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(HandoffQueueTest, ConcurrentSendersDeliverEachItemOnce) {
  HandoffQueue<int> q;
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) senders.emplace_back([&, i] { EXPECT_TRUE(q.Send(i)); });
  int sum = 0;
  // The senders may be served in any order, so only the sum is checked: 0 + 1 + ... + 7 = 28.
  for (int i = 0; i < 8; ++i) sum += *q.Receive();
  for (auto& t : senders) t.join();
  EXPECT_EQ(sum, 28);
}

TEST(OneSlotQueueTest, SecondSendFailsWithoutBlocking) {
  OneSlotQueue<int> q;
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_FALSE(q.TrySend(2));
  EXPECT_EQ(q.Receive(), 1);
  // The deadline has passed already, so an empty queue returns at once.
  EXPECT_EQ(q.ReceiveUntil(std::chrono::steady_clock::now()), std::nullopt);
}

TEST(WaitGroupTest, WaitReturnsWhenAllDone) {
  WaitGroup wg;
  std::atomic<int> n{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    // Add runs before the thread starts; inside the thread it could come too late, and Wait might
    // see a count of zero early.
    wg.Add();
    ts.emplace_back([&] {
      ++n;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n, 4);
  for (auto& t : ts) t.join();
}

TEST(DropOldestQueueTest, FullQueueDropsTheOldestAndCloseKeepsWhatWasQueued) {
  DropOldestQueue<int> q(2);
  // Starts as true to prove that Push clears it when nothing is dropped.
  bool dropped = true;
  EXPECT_TRUE(q.Push(1, &dropped));
  EXPECT_FALSE(dropped);
  EXPECT_TRUE(q.Push(2, &dropped));
  EXPECT_FALSE(dropped);
  EXPECT_TRUE(q.Push(3, &dropped));  // never waits: 1 makes room
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(q.PushBeyondBound(4));  // the closing owner's last item keeps 2 and 3
  q.Close();
  EXPECT_FALSE(q.Push(5));
  EXPECT_FALSE(q.PushBeyondBound(5));
  EXPECT_EQ(q.Receive(), std::optional<int>(2));
  EXPECT_EQ(q.Receive(), std::optional<int>(3));
  EXPECT_EQ(q.Receive(), std::optional<int>(4));
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(DropOldestQueueTest, ReceiverWaitsForAnItemOrTheClose) {
  DropOldestQueue<int> q(4);
  std::thread receiver([&] {
    EXPECT_EQ(q.Receive(), std::optional<int>(7));
    EXPECT_EQ(q.Receive(), std::nullopt);
  });
  // 7 is received even if Close runs before the receiver wakes, because queued items outlast the
  // close.
  q.Push(7);
  q.Close();
  receiver.join();
}

}  // namespace
}  // namespace zlk
