/*
 * Exercises the channel's order, close, timeout and waker rules, partly on one thread and partly
 * with real ones. Tests end a sender or receiver by moving it into a local `drop`, whose
 * destructor releases it at the closing brace, a known point. The 10s waits are only upper bounds,
 * since a message or the close ends them early.
 */
#include "util/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tavo::util {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndDrainsAfterLastSenderIsGone) {
  auto [tx, rx] = make_channel<int>();
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  { auto drop = std::move(tx); }
  // Closing leaves the queue alone, so 1 and 2 still come out before the closed answer.
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, TryRecvTellsEmptyFromClosed) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  // The copy raises the sender count to 2, so dropping `tx` brings it to 1 and the channel stays
  // open.
  Sender<int> second = tx;
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty) << "one sender is still alive";
  { auto drop = std::move(second); }
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(Channel, TryRecvSomeTakesInOrderUpToTheLimitAndAppends) {
  auto [tx, rx] = make_channel<std::string>();
  for (const char* text : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(tx.send(text));
  std::vector<std::string> out{"kept"};
  const struct {
    std::size_t max;
    std::size_t taken;
    std::vector<std::string> out;
  } steps[] = {
      {0, 0, {"kept"}},
      {2, 2, {"kept", "a", "b"}},
      {10, 3, {"kept", "a", "b", "c", "d", "e"}},
      {10, 0, {"kept", "a", "b", "c", "d", "e"}},
  };
  // The steps share `out` and the queue, so their order matters: once 2 of the 5 are taken, a
  // limit of 10 finds 3, and the next call finds 0.
  for (const auto& step : steps) {
    EXPECT_EQ(rx.try_recv_some(out, step.max), step.taken) << step.max;
    EXPECT_EQ(out, step.out) << step.max;
  }
  ASSERT_TRUE(tx.send("f"));
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.try_recv_some(out, 1), 1u) << "queued before the close";
  EXPECT_EQ(out.back(), "f");
  EXPECT_EQ(rx.try_recv_some(out, 1), 0u);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(Channel, SendFailsAndReturnsTheValueOnceReceiverIsGone) {
  auto [tx, rx] = make_channel<std::string>();
  EXPECT_TRUE(tx.is_connected());
  { auto drop = std::move(rx); }
  EXPECT_FALSE(tx.is_connected());
  auto sent = tx.send("hello");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "hello");
}

TEST(Channel, RecvTimeoutTimesOutThenSeesClose) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.recv_timeout(1ms).error(), RecvTimeoutError::Timeout);
  // `mutable` lets the lambda move its captured sender out, which closes the channel inside the
  // thread.
  std::thread closer([sender = std::move(tx)]() mutable {
    ASSERT_TRUE(sender.send(7));
    auto drop = std::move(sender);
  });
  EXPECT_EQ(rx.recv_timeout(10s).value(), 7);
  closer.join();
  // After the join the close has already happened, so this answers without waiting.
  EXPECT_EQ(rx.recv_timeout(10s).error(), RecvTimeoutError::Closed);
}

TEST(Channel, WaitForWakesOnASendOrTheCloseAndTakesNothing) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_FALSE(rx.wait_for(1ms));
  std::thread sender_thread([&tx] {
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(tx.send(3));
  });
  EXPECT_TRUE(rx.wait_for(10s));
  // That thread uses `tx` by reference, so it must finish before `tx` is moved into the next one.
  sender_thread.join();
  EXPECT_TRUE(rx.wait_for(10s)) << "the message is still queued";
  EXPECT_EQ(rx.try_recv().value(), 3);
  std::thread closer([sender = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    auto drop = std::move(sender);
  });
  EXPECT_TRUE(rx.wait_for(10s));
  closer.join();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(Channel, BlockedReceiverWakesWhenLastSenderGoesFromAnotherThread) {
  auto [tx, rx] = make_channel<int>();
  std::thread dropper([sender = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    auto drop = std::move(sender);
  });
  EXPECT_EQ(rx.recv(), std::nullopt);
  dropper.join();
}

TEST(Channel, ManyProducersLoseNothing) {
  auto [tx, rx] = make_channel<int>();
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    // The copy is captured on the main thread, so all 8 are counted before `tx` is dropped and the
    // channel can't close early.
    producers.emplace_back([sender = tx, t]() {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send(t * kEach + i));
    });
  }
  { auto drop = std::move(tx); }
  long long sum = 0;
  int count = 0;
  // Ends when the last producer's copy is destroyed; had `tx` been kept, `recv` would block
  // forever on the drained queue.
  while (auto value = rx.recv()) {
    sum += *value;
    ++count;
  }
  for (auto& p : producers) p.join();
  // `t * kEach + i` gives each number from 0 to 15999 once, so the count must be 16000 and the sum
  // 16000 * 15999 / 2 = 127992000.
  const long long n = kThreads * kEach;
  EXPECT_EQ(count, n);
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(Channel, AnArmedWakerIsCalledOnceByTheNextSendOrByTheClose) {
  auto [tx, rx] = make_channel<int>();
  int wakes = 0;
  rx.set_waker([&wakes] { ++wakes; });
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(wakes, 0) << "not armed";
  EXPECT_FALSE(rx.arm_wake()) << "a message is queued";
  EXPECT_EQ(rx.try_recv().value(), 1);

  EXPECT_TRUE(rx.arm_wake());
  ASSERT_TRUE(tx.send(2));
  ASSERT_TRUE(tx.send(3));
  EXPECT_EQ(wakes, 1) << "one call per arming";
  // `arm_wake` refuses while a message is queued, so the queue is emptied before the next arming.
  while (rx.try_recv()) {
  }

  EXPECT_TRUE(rx.arm_wake());
  ASSERT_TRUE(tx.send_all(std::vector<int>{4, 5}));
  EXPECT_EQ(wakes, 2);
  while (rx.try_recv()) {
  }

  auto second = tx;
  EXPECT_TRUE(rx.arm_wake());
  { auto drop = std::move(tx); }
  EXPECT_EQ(wakes, 2) << "a sender is left";
  { auto drop = std::move(second); }
  EXPECT_EQ(wakes, 3) << "the close wakes";
  EXPECT_FALSE(rx.arm_wake()) << "closed: nothing to wait for";
}

TEST(Channel, TheWakerIsNotCalledOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  auto wakes = std::make_shared<int>(0);
  rx.set_waker([wakes] { ++*wakes; });
  EXPECT_TRUE(rx.arm_wake());
  { auto drop = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
  EXPECT_EQ(*wakes, 0);
  // The lambda held a second reference, so a count of 1 shows that the release destroyed it.
  EXPECT_EQ(wakes.use_count(), 1) << "the receiver's waker is released with it";
}

}  // namespace
}  // namespace tavo::util
