/*
 * Checks the barrier's arithmetic, outcomes and log lines, with a manual clock for deadlines and
 * real threads for the waiters. A typical test opens a generation, starts waiters, polls until
 * their entries are stored, then advances the clock, completes the set or opens another generation
 * before collecting the futures. That polling matters, since acting before a waiter has stored its
 * entry would test a different path.
 */
#include "device_sync/usb_sof_barrier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::device_sync {
namespace {

using namespace std::chrono_literals;

// Counted on the fixture's clock, so a test reaches it by advancing that clock instead of
// sleeping.
constexpr auto kTimeout = std::chrono::milliseconds(500);

class UsbSofBarrierTest : public ::testing::Test {
 protected:
  // Works back from the age of the reply: an age of 8 ms with 2000 us elapsed puts the request 10
  // ms ago. A negative age puts the reply in the future.
  SofSyncEntry entry(std::uint16_t sof, std::uint8_t hub, std::uint32_t prepare_us = 0,
                     util::Clock::Duration reply_age = 0ms, std::uint32_t elapsed_us = 0) {
    const auto reply_at = clock.now() - reply_age;
    return SofSyncEntry{.frame = {.requested_at = reply_at - std::chrono::microseconds(elapsed_us),
                                  .elapsed_us = elapsed_us,
                                  .sof_count = sof},
                        .sampler_prepare_us = prepare_us,
                        .usb_root_hub = hub};
  }

  // The assertion macro returns from this helper alone, not from the test, and needs the void
  // return type.
  void start(std::vector<std::string> ids) { ASSERT_TRUE(barrier.start_generation(ids)); }

  // Blocks (in real time, briefly) until `n` entries are stored.
  void await_arrivals(std::size_t n) {
    while (barrier.arrived() < n) std::this_thread::sleep_for(1ms);
  }

  // The lambda owns copies of the id and entry because wait takes a view and a reference. The
  // launch policy forces a separate thread; a deferred call would not run until get.
  std::future<std::expected<SofSyncResult, LockPoisoned>> wait_async(std::string id,
                                                                     SofSyncEntry e) {
    return std::async(std::launch::async, [this, id, e] { return barrier.wait(id, e, kTimeout); });
  }

  log::ScopedCapture cap;
  // Declared before the barrier, which keeps a reference to it, so the clock is destroyed after
  // it.
  util::ManualClock clock;
  UsbSofBarrier barrier{clock};
};

TEST_F(UsbSofBarrierTest, WaitBeforeAnyGenerationIsAborted) {
  // Generation 0 expects nobody, so the call returns before storing anything or looking at the
  // timeout.
  auto result = barrier.wait("KY1", entry(0, 0), kTimeout);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, SofSyncResult::aborted());
  EXPECT_EQ(cap->messages(log::Level::Warn),
            std::vector<std::string>{
                "UsbSofBarrier: Device KY1 not in expected device list for generation 0"});
}

TEST_F(UsbSofBarrierTest, SingleExpectedDeviceGetsItsFrameAtOnce) {
  start({"KY1"});
  // sof 100 + 8 ms since the reply + 160 ms preparation + 20.
  auto result = barrier.wait("KY1", entry(100, 4, 160000, 8ms, 2000), kTimeout);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, SofSyncResult::target_sof({{4, 288}}));
  EXPECT_EQ(result->frame_for(4), 288);
  EXPECT_EQ(result->frame_for(5), std::nullopt);
  // The device that completes the set returns before the waiting loop.
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(cap->messages(log::Level::Info),
            std::vector<std::string>{"UsbSofBarrier: Device KY1 generation 1 all devices arrived"});
}

TEST_F(UsbSofBarrierTest, StartFrameArithmetic) {
  struct Case {
    const char* name;
    std::vector<SofSyncEntry> entries;
    SofSyncResult::FrameMap expected;
  };
  // Each expected frame is count + age + preparation + 20, wrapped: 2030 + 20 = 2050 gives 2. In
  // the three-member case the sums are 35, 32 and 71, so the lowest count wins through its 50 ms
  // of preparation.
  const Case cases[] = {
      {"wraps at 2048", {entry(2030, 0)}, {{0, 2}}},
      {"preparation of 1 us counts as a frame", {entry(10, 0, 1)}, {{0, 31}}},
      {"preparation of 1000 us is one frame", {entry(10, 0, 1000)}, {{0, 31}}},
      {"preparation of 1001 us is two frames", {entry(10, 0, 1001)}, {{0, 32}}},
      {"no preparation", {entry(10, 0, 0)}, {{0, 30}}},
      {"160 ms preparation", {entry(10, 0, 160000)}, {{0, 190}}},
      {"whole milliseconds since the reply", {entry(10, 0, 0, 2999us)}, {{0, 32}}},
      {"reply later than now counts 0", {entry(10, 0, 0, -5ms)}, {{0, 30}}},
      {"slowest member of a hub wins",
       {entry(10, 0, 0, 5ms), entry(12, 0), entry(1, 0, 50000)},
       {{0, 71}}},
      {"hubs are independent", {entry(10, 0), entry(500, 1, 0, 3ms)}, {{0, 30}, {1, 523}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, SofSyncEntry, std::less<>> entries;
    // Distinct keys keep each entry of a case separate in the map.
    for (std::size_t i = 0; i < c.entries.size(); ++i)
      entries["S" + std::to_string(i)] = c.entries[i];
    EXPECT_EQ(UsbSofBarrier::compute_start_frames(entries, clock), c.expected);
  }
}

TEST_F(UsbSofBarrierTest, DevicesOnTwoHubsLeaveWithTheSameMap) {
  start({"A", "B"});
  auto a = wait_async("A", entry(100, 0));
  // Makes A the waiter and B the one that completes the set. Otherwise A could arrive last and log
  // a different line.
  await_arrivals(1);
  auto b = barrier.wait("B", entry(1000, 1, 0, 2ms), kTimeout);
  auto a_result = a.get();
  ASSERT_TRUE(b);
  ASSERT_TRUE(a_result);
  // Hub 0 gets 100 + 20 = 120 and hub 1 gets 1000 + 2 + 20 = 1022; both devices receive both hubs.
  EXPECT_EQ(*b, SofSyncResult::target_sof({{0, 120}, {1, 1022}}));
  EXPECT_EQ(*a_result, *b);
  auto infos = cap->messages(log::Level::Info);
  EXPECT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos.back(),
            "UsbSofBarrier: Device A generation 1 received result TargetSof({0: 120, 1: 1022})");
}

TEST_F(UsbSofBarrierTest, MissingDeviceTimesOutTheWholeGeneration) {
  start({"A", "B", "C"});
  auto a = wait_async("A", entry(1, 0));
  auto b = wait_async("B", entry(2, 0));
  // wait holds the lock from storing its entry until its first sleep, so once both entries are
  // visible both start times have been read. Advancing earlier could leave a waiter with its full
  // timeout still ahead.
  await_arrivals(2);
  clock.advance(kTimeout);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra, SofSyncResult::timeout());
  EXPECT_EQ(*rb, SofSyncResult::timeout());
  // Whichever waiter notices first stores the timeout and warns; the other finds it stored and
  // logs at info level. The order is open, so only the ends of the messages are compared.
  auto warns = cap->messages(log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].ends_with("generation 1 timed out waiting for sync")) << warns[0];
  auto infos = cap->messages(log::Level::Info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(infos[0].ends_with("generation 1 received result Timeout")) << infos[0];

  // The late device gets the stored outcome; its entry is not stored.
  auto late = barrier.wait("C", entry(3, 0), kTimeout);
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, SofSyncResult::timeout());
  EXPECT_EQ(barrier.arrived(), 2u);
  EXPECT_EQ(cap->messages(log::Level::Info).back(),
            "UsbSofBarrier: Device C generation 1 already has result Timeout");
}

TEST_F(UsbSofBarrierTest, WaitIsBoundedFromItsOwnArrival) {
  start({"A", "B", "C"});
  auto a = wait_async("A", entry(1, 0));
  await_arrivals(1);
  clock.advance(400ms);
  auto b = wait_async("B", entry(2, 0));
  await_arrivals(2);
  // B started at 400 ms, so its own limit would be 900 ms. At 500 ms it leaves early through the
  // timeout A stored, which is why the first warning must name A.
  clock.advance(100ms);  // A's 500 ms are over, B's are not
  auto ra = a.get();
  ASSERT_TRUE(ra);
  EXPECT_EQ(*ra, SofSyncResult::timeout());
  auto rb = b.get();
  ASSERT_TRUE(rb);
  EXPECT_EQ(*rb, SofSyncResult::timeout());
  EXPECT_TRUE(cap->messages(log::Level::Warn)[0].starts_with("UsbSofBarrier: Device A "));
}

TEST_F(UsbSofBarrierTest, NewGenerationAbortsWaiters) {
  start({"A", "B", "C"});
  auto a = wait_async("A", entry(1, 0));
  auto b = wait_async("B", entry(2, 0));
  await_arrivals(2);
  // A is expected again, yet its old wait is still aborted, because a waiter belongs to the
  // generation it entered. Its entry is dropped too, so the arrival count ends at 0.
  start({"A"});
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, SofSyncResult::aborted());
  }
  auto warns = cap->messages(log::Level::Warn);
  ASSERT_EQ(warns.size(), 2u);
  for (const auto& w : warns)
    EXPECT_TRUE(w.ends_with(" generation 1 aborted due to generation change to 2")) << w;
  EXPECT_EQ(barrier.arrived(), 0u);
}

TEST_F(UsbSofBarrierTest, DuplicateIdsCountOnce) {
  start({"A", "A"});
  // One arrival completes the set. Were the duplicate counted, this call would block, as nothing
  // advances the clock.
  auto r = barrier.wait("A", entry(5, 0), kTimeout);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind(), SofSyncResult::Kind::TargetSof);
}

TEST_F(UsbSofBarrierTest, UnexpectedDeviceCannotCompleteTheGeneration) {
  start({"A", "B"});
  auto a = wait_async("A", entry(1, 0));
  await_arrivals(1);
  // X is turned away before its entry is stored. Counted by size alone, it would have been the
  // second arrival and completed the set without B.
  auto stranger = barrier.wait("X", entry(1, 0), kTimeout);
  ASSERT_TRUE(stranger);
  EXPECT_EQ(*stranger, SofSyncResult::aborted());
  EXPECT_EQ(barrier.arrived(), 1u);
  EXPECT_EQ(cap->messages(log::Level::Warn).back(),
            "UsbSofBarrier: Device X not in expected device list for generation 1");
  auto b = barrier.wait("B", entry(1, 0), kTimeout);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind(), SofSyncResult::Kind::TargetSof);
  EXPECT_EQ(a.get()->kind(), SofSyncResult::Kind::TargetSof);
}

TEST_F(UsbSofBarrierTest, BrokenBarrierFailsEveryOperationAndWakesWaiters) {
  start({"A", "B"});
  auto a = wait_async("A", entry(1, 0));
  await_arrivals(1);
  barrier.mark_broken_for_tests();
  // False here means that the expected holds the error, not a value. The waiter sees the broken
  // flag after waking, before it looks at generation or outcome.
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(barrier.wait("B", entry(1, 0), kTimeout));
  EXPECT_FALSE(barrier.start_generation(std::vector<std::string>{"A"}));
}

TEST_F(UsbSofBarrierTest, CopiesShareOneState) {
  // Copied before the generation opens, so seeing number 1 through the copy shows a shared state
  // and not a snapshot.
  UsbSofBarrier copy = barrier;
  start({"A"});
  EXPECT_EQ(copy.generation(), 1u);
  EXPECT_EQ(copy.wait("A", entry(0, 0), kTimeout)->kind(), SofSyncResult::Kind::TargetSof);
}

TEST(SofSyncResultTest, DebugTexts) {
  // Hubs print in ascending order because the frames are kept in an ordered map.
  EXPECT_EQ(util::debug_text(SofSyncResult::target_sof({{0, 5}, {1, 2047}})),
            "TargetSof({0: 5, 1: 2047})");
  EXPECT_EQ(util::debug_text(SofSyncResult::timeout()), "Timeout");
  EXPECT_EQ(util::debug_text(SofSyncResult::aborted()), "Aborted");
  EXPECT_EQ(util::debug_text(LockPoisoned{}), "LockPoisoned");
}

}  // namespace
}  // namespace tavo::device_sync
