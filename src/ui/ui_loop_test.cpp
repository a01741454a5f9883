/*
 * Tests the loop with the condition pump, once with events from another thread and once with just
 * a deadline, and also tests the settings cell. The handlers record what they receive and choose
 * when to exit.
 */
#include "ui/ui_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "shared/tavo_settings.h"
#include "util/debug_text.h"

namespace tavo::ui {
namespace {

using namespace std::chrono_literals;

// The last line covers the remaining alternative; std::get throws if the event holds anything
// else.
std::string name(const shared::LoopEvent& event) {
  if (std::holds_alternative<shared::LoopStarted>(event)) return "started";
  if (std::holds_alternative<shared::CloseRequested>(event)) return "close";
  if (std::holds_alternative<shared::Wakeup>(event)) return "wakeup";
  return util::debug_text(std::get<shared::HandlerEvent>(event));
}

TEST(UiLoop, DeliversEventsFromOtherThreadsInOrderUntilExit) {
  UiLoop loop(make_condition_pump());
  auto proxy = loop.proxy();
  std::vector<std::string> seen;
  // The thread may send before run starts. Such events wait in the queue, and started still comes
  // first because run calls the handler with it before looking there.
  std::thread sender([proxy] {
    ASSERT_TRUE(proxy.send(shared::HandlerEvent::tick()));
    ASSERT_TRUE(proxy.send(shared::HandlerEvent::error(shared::HandlerErrorKind::PortsInUse)));
    ASSERT_TRUE(proxy.request_close());
    ASSERT_TRUE(proxy.send(shared::HandlerEvent::exit()));
  });
  const int code = loop.run(
      [&](const shared::LoopEvent& e) {
        seen.push_back(name(e));
        // 7 differs from the default exit code 0, so the check below shows that the handler's code
        // is passed through.
        if (name(e) == "HandlerExit") return LoopControl::exit(7);
        return LoopControl::wait();
      },
      util::steady_clock());
  sender.join();
  EXPECT_EQ(code, 7);
  EXPECT_THAT(seen, ::testing::ElementsAre("started", "HandlerTick", "HandlerError(PortsInUse)",
                                           "close", "HandlerExit"));
  // The UiLoop object still exists here; sends fail because run marked the shared state as not
  // alive when it ended.
  EXPECT_FALSE(proxy.send(shared::HandlerEvent::tick()));  // the loop is gone
  // A default-constructed proxy belongs to no loop, so its send fails as well.
  EXPECT_FALSE(shared::UiProxy().send(shared::HandlerEvent::tick()));
}

TEST(UiLoop, WakesForADeadlineWithoutEvents) {
  UiLoop loop(make_condition_pump());
  util::ManualClock clock;
  int wakeups = 0;
  const auto deadline = clock.now() + 5ms;
  const int code = loop.run(
      [&](const shared::LoopEvent& e) {
        if (std::holds_alternative<shared::Wakeup>(e)) {
          ++wakeups;
          // A manual clock does not follow the pump's real wait. The start event sets a deadline 5
          // ms ahead, the pump times out after 5 real milliseconds, and the Wakeup handler then
          // moves the clock by 5 ms. The deadline is now reached, so the loop exits after one
          // wakeup.
          clock.advance(5ms);
        }
        if (clock.now() >= deadline) return LoopControl::exit(0);
        return LoopControl::wait_until(deadline);
      },
      clock);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(wakeups, 1);
}

TEST(TavoSettings, BuiltInValueAndCell) {
  // The settings cell is shared by the whole process, so it is emptied before and after to keep
  // tests independent of their order.
  shared::reset_settings_for_tests();
  EXPECT_EQ(util::debug_text(shared::builtin_settings()),
            "TavoSettings { use_bluetooth: false, fw_updates: true, auto_fw_update: false, "
            "test_fw_updates: false, use_dravon: true, use_libusb: true, use_usbhid: false, "
            "use_spectrovis: false }");
  EXPECT_EQ(shared::stored_settings(), std::nullopt);
  // With nothing stored, the current settings fall back to the built-in ones.
  EXPECT_EQ(shared::current_settings(), shared::builtin_settings());
  shared::TavoSettings other;
  other.use_usbhid = true;
  EXPECT_TRUE(shared::store_settings(other));
  // The cell takes one value; a second store is refused and the first value stays.
  EXPECT_FALSE(shared::store_settings(shared::builtin_settings()));
  EXPECT_EQ(shared::current_settings(), other);
  shared::reset_settings_for_tests();
}

}  // namespace
}  // namespace tavo::ui
