/*
 * Tries out the signal queue and the Notice hand-over with no run loop around them. The queue
 * tests first offer signals by hand, then send real ones to this process and take them from the
 * same queue. The Notice tests that need a waiting Send put it on a second thread, while the test
 * thread uses a Waker to learn of the offer before it takes or closes.
 */
#include "lifecycle/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/notice.hpp"
#include "lifecycle/run.hpp"

namespace zlk::lifecycle {
namespace {

TEST(SignalQueueTest, HoldsOneSignalAndDropsTheRest) {
  SignalQueue q;
  auto waker = std::make_shared<Waker>();
  q.Watch(waker);
  EXPECT_TRUE(q.Offer(SIGHUP));
  EXPECT_FALSE(q.Offer(SIGTERM));
  waker->Wait();  // rung by the first offer
  EXPECT_EQ(q.TryReceive(), SIGHUP);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
  EXPECT_TRUE(q.Offer(SIGTERM));
  EXPECT_EQ(q.TryReceive(), SIGTERM);
}

TEST(SignalQueueTest, ReceivesRealSignals) {
  // As the process entry does: block first, so no thread can take the default action.
  ASSERT_TRUE(BlockSignals(kHandledSignals).has_value());
  SignalQueue q;
  ASSERT_TRUE(q.Subscribe(kHandledSignals).has_value());
  auto waker = std::make_shared<Waker>();
  q.Watch(waker);
  // Each signal is taken before the next is sent, because the queue would drop one that arrived
  // while another waited. The queue is checked again after every wake, so a ring left over from an
  // earlier signal does no harm.
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) {
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    std::optional<int> got;
    while (!(got = q.TryReceive())) waker->Wait();
    EXPECT_EQ(*got, sig);
  }
}

TEST(SignalQueueTest, Descriptions) {
  EXPECT_EQ(SignalDescription(SIGINT), "interrupt");
  EXPECT_EQ(SignalDescription(SIGTERM), "terminated");
  EXPECT_EQ(SignalDescription(SIGHUP), "hangup");
}

TEST(NoticeTest, SendWaitsUntilTaken) {
  auto n = std::make_shared<Notice>();
  auto waker = std::make_shared<Waker>();
  n->Watch(waker);
  EXPECT_FALSE(n->TryTake());
  auto sent = std::async(std::launch::async, [&] { return n->Send(); });
  waker->Wait();
  EXPECT_TRUE(n->TryTake());
  EXPECT_TRUE(sent.get());
  EXPECT_FALSE(n->TryTake());
}

TEST(NoticeTest, CloseEndsAWaitingSend) {
  auto n = std::make_shared<Notice>();
  auto waker = std::make_shared<Waker>();
  n->Watch(waker);
  auto sent = std::async(std::launch::async, [&] { return n->Send(); });
  waker->Wait();  // offered
  n->Close();
  EXPECT_FALSE(sent.get());
  EXPECT_FALSE(n->TryTake());  // withdrawn
  EXPECT_FALSE(n->Send());
}

TEST(NoticeTest, WatchRingsForAnEarlierOffer) {
  auto n = std::make_shared<Notice>();
  auto sent = std::async(std::launch::async, [&] { return n->Send(); });
  // Whether or not the offer is already there, the watcher will be rung for it.
  auto waker = std::make_shared<Waker>();
  n->Watch(waker);
  while (!n->TryTake()) waker->Wait();
  EXPECT_TRUE(sent.get());
}

TEST(NoticeTest, NeverDelivers) {
  auto n = Notice::Never();
  // Runs on the test thread with nobody to take the notice, so a Send that waited here would hang
  // the test.
  EXPECT_FALSE(n->Send());
  EXPECT_FALSE(n->TryTake());
}

}  // namespace
}  // namespace zlk::lifecycle
