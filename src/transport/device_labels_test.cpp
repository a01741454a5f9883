/*
 * Checks the table that numbers devices by family and serial and keeps their restart counts and
 * firmware update times. The fixture gives each test a fresh table with a manual clock and a fixed
 * random value, so the pauses taken while the table is locked are exact and can be read back from
 * the clock. Lock trouble is provoked through the table's test hooks, one holding the lock and one
 * marking the data broken. The last test uses the process-wide table instead, which outlives a
 * test and is therefore reset before and after use.
 */
#include "transport/device_labels.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::transport {
namespace {

using namespace std::chrono_literals;

class DeviceLabelsTest : public ::testing::Test {
 protected:
  // The clock and the random value come before the table because the table is built from both and
  // goes on using them.
  util::ManualClock clock;
  std::uint32_t next_random = 0;
  DeviceLabels labels{clock, [this] { return next_random; }};
};

TEST_F(DeviceLabelsTest, NumbersPerFamilyInOrderOfFirstSight) {
  struct Step {
    const char* family;
    const char* serial;
    std::uint32_t number;
  };
  // Each family counts from 1 on its own, so Q/A is 1 although P/A exists. Serials are compared by
  // exact case: "a" is a fourth device of P, not "A" again.
  const Step steps[] = {{"P", "A", 1}, {"P", "B", 2}, {"P", "A", 1}, {"Q", "A", 1},
                        {"Q", "C", 2}, {"P", "C", 3}, {"P", "a", 4}, {"P", "B", 2}};
  for (const auto& s : steps) {
    EXPECT_EQ(labels.get_device_number(s.family, s.serial), s.number)
        << s.family << "/" << s.serial;
  }
  auto table = labels.labels();
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 2u);
  std::vector<std::string> p;
  for (const auto& e : table->at("P")) p.push_back(e.serial_number);
  EXPECT_EQ(p, (std::vector<std::string>{"A", "B", "C", "a"}));
  // With nobody else holding the lock, no call had to pause.
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(DeviceLabelsTest, EveryOperationEntersANewSerial) {
  EXPECT_EQ(labels.restart_count("P", "X"), 0u);
  EXPECT_EQ(labels.firmware_update_info("P", "Y").value(), std::nullopt);
  EXPECT_EQ(labels.increment_restart_count("P", "Z"), 1u);
  // The numbers show the order of the three calls above: even a plain read enters the serial, so
  // X, Y and Z already hold 1, 2 and 3.
  EXPECT_EQ(labels.get_device_number("P", "X"), 1u);
  EXPECT_EQ(labels.get_device_number("P", "Y"), 2u);
  EXPECT_EQ(labels.get_device_number("P", "Z"), 3u);
}

TEST_F(DeviceLabelsTest, RestartCounts) {
  EXPECT_EQ(labels.increment_restart_count("P", "A"), 1u);
  EXPECT_EQ(labels.increment_restart_count("P", "A"), 2u);
  EXPECT_EQ(labels.restart_count("P", "A"), 2u);
  // The same serial in another family is a separate entry with its own count.
  EXPECT_EQ(labels.restart_count("Q", "A"), 0u);
}

TEST_F(DeviceLabelsTest, FirmwareUpdateTimes) {
  const device_sync::Instant t0 = clock.now();
  auto started = labels.firmware_update_started("P", "A");
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, (SensorFwUpdateInfo{t0, std::nullopt}));
  EXPECT_EQ(labels.firmware_update_info("P", "A").value(),
            std::optional(SensorFwUpdateInfo{t0, std::nullopt}));

  clock.advance(3s);
  const device_sync::Instant t1 = clock.now();
  auto completed = labels.firmware_update_completed("P", "A");
  ASSERT_TRUE(completed);
  // The returned value carries the completion time in both fields, while the stored entry, read
  // next, keeps its real start t0.
  EXPECT_EQ(*completed, (SensorFwUpdateInfo{t1, t1}));
  EXPECT_EQ(labels.firmware_update_info("P", "A").value(),
            std::optional(SensorFwUpdateInfo{t0, t1}));

  // Completed without a start: both instants set.
  EXPECT_EQ(labels.firmware_update_completed("P", "B"), (SensorFwUpdateInfo{t1, t1}));
  EXPECT_EQ(labels.firmware_update_info("P", "B").value(),
            std::optional(SensorFwUpdateInfo{t1, t1}));
}

TEST_F(DeviceLabelsTest, PauseArithmetic) {
  EXPECT_EQ(DeviceLabels::pause_for(0), 10ms);
  // The values fit 10 ms plus the 32-bit random number scaled to 0..99 and rounded down:
  // 0x80000000 is half the range, so 10 + 50 = 60, and 0x00FFFFFF scales to 0.39, which adds
  // nothing.
  EXPECT_EQ(DeviceLabels::pause_for(0xFFFFFFFF), 109ms);
  EXPECT_EQ(DeviceLabels::pause_for(0x80000000), 60ms);
  EXPECT_EQ(DeviceLabels::pause_for(0x00FFFFFF), 10ms);
}

TEST_F(DeviceLabelsTest, BusyTableFailsAfterFivePauses) {
  // Half the random range makes each pause 60 ms, the value checked below.
  next_random = 0x80000000;
  std::promise<void> held;
  std::promise<void> release;
  std::jthread holder([&] {
    auto lock = labels.hold_for_tests();
    held.set_value();
    release.get_future().wait();
  });
  // Without this wait the call below could run before the other thread has the lock, and would
  // then succeed.
  held.get_future().wait();
  auto result = labels.get_device_number("P", "A");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            protocol::BridgeError::UnknownOrOther("Failed to get device-number (Mutex failure)"));
  EXPECT_EQ(clock.sleeps(), std::vector<util::Clock::Duration>(5, 60ms));
  // The holder thread waits for this, so it must come before the join.
  release.set_value();
  holder.join();
  // The failed call entered nothing: A still gets the first number.
  EXPECT_EQ(labels.get_device_number("P", "A"), 1u);
}

TEST_F(DeviceLabelsTest, BrokenTableFailsWithCorruptionError) {
  log::ScopedCapture cap;
  labels.mark_broken_for_tests();
  auto result = labels.restart_count("P", "A");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), protocol::BridgeError::UnknownOrOther(
                                "Device-labels data has been corrupted: Poisoned(..)"));
  EXPECT_EQ(cap->messages(log::Level::Error),
            std::vector<std::string>{"Device-labels data has been corrupted: Poisoned(..)"});
  // A reset clears the broken state as well as the entries, so the table can be used again.
  labels.reset();
  EXPECT_EQ(labels.restart_count("P", "A"), 0u);
}

TEST_F(DeviceLabelsTest, DebugTexts) {
  SensorInfo info{"KY-1", SensorFwUpdateInfo{device_sync::Instant{} + 1500ms, std::nullopt}, 2};
  EXPECT_EQ(util::debug_text(info),
            "SensorInfo { serial_number: \"KY-1\", last_fw_update: Some(SensorFwUpdateInfo { "
            "started: Instant { t: 1.5s }, completed: None }), restart_count: 2 }");
  EXPECT_EQ(util::debug_text(SensorInfo{"A", std::nullopt, 0}),
            "SensorInfo { serial_number: \"A\", last_fw_update: None, restart_count: 0 }");
}

TEST(ProcessDeviceLabelsTest, SharedTableAndReset) {
  device_labels::reset_for_tests();
  EXPECT_EQ(device_labels::get_device_number("KY-WOK", "S1"), 1u);
  EXPECT_EQ(device_labels::get_device_number("KY-WOK", "S2"), 2u);
  device_labels::reset_for_tests();
  // S2 was 2 before the reset and is now the first serial seen, so it gets 1.
  EXPECT_EQ(device_labels::get_device_number("KY-WOK", "S2"), 1u);
  device_labels::reset_for_tests();
}

}  // namespace
}  // namespace tavo::transport
