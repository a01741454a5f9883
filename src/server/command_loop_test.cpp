/*
 * Runs the whole command loop on the test's thread with fake back ends and, in all tests but the
 * last, a fake ticker. LoopRig::parts turns a plan into a back-end factory, and the plan decides
 * for each build how that back end behaves. The call to run returns when supervision ends, so each
 * scenario has to bring about its own end. Results are then read from the captured log, the build
 * and ticker counts, the recorded sleeps and the UI queue.
 */
#include "server/command_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "protocol/client_event.h"
#include "util/log.h"

namespace tavo::server {
namespace {

using namespace std::chrono_literals;
using protocol::BridgeError;

// Runs until its command channel closes, or returns at once when `quits`.
class FakeBackend final : public BackendLoop {
 public:
  FakeBackend(BackendEnds ends, bool quits) : ends_(std::move(ends)), quits_(quits) {}
  Result set_scanning(bool) override { return {}; }
  Result run(shared::UiProxy) override {
    // This is not the closed-channel error, so the loop logs it as a failure.
    if (quits_) return std::unexpected(BridgeError::UnknownOrOther("gave up"));
    while (ends_.commands.recv()) {
    }
    // closed_by_loop compares this text exactly; with another one, AnExitEndsTheLoopWithoutAnError
    // would find an error in the log.
    return std::unexpected(BridgeError::BackendFailed("receiving on a closed channel"));
  }

 private:
  BackendEnds ends_;
  bool quits_;
};

struct LoopRig {
  util::ManualClock clock;
  log::ScopedCapture capture;
  std::shared_ptr<shared::detail::UiLoopShared> ui =
      std::make_shared<shared::detail::UiLoopShared>();
  std::atomic<int> builds = 0;
  std::atomic<int> tickers = 0;

  LoopRig() {
    ui->wake = [] {};
  }

  // plan gets the build number, counted from 0, and returns true for a back end that ends at once,
  // false for one that runs until closed, or an error for a failed build. An empty ticker leaves
  // the part empty, so run uses its own ticker on the rig's clock.
  CommandLoopParts parts(std::function<std::expected<bool, BridgeError>(int)> plan,
                         std::function<void(TickSender, int)> ticker) {
    CommandLoopParts p;
    p.clock = &clock;
    p.build_backend =
        [this, plan](BackendEnds ends) -> std::expected<std::unique_ptr<BackendLoop>, BridgeError> {
      auto quits = plan(builds++);
      if (!quits) return std::unexpected(quits.error());
      return std::make_unique<FakeBackend>(std::move(ends), *quits);
    };
    if (ticker) p.ticker = [this, ticker](TickSender s) { ticker(std::move(s), tickers++); };
    p.handler.client_count = [] { return std::size_t{0}; };
    p.handler.driver_status = [] { return protocol::DriverStatus::NotChecked; };
    p.handler.detect_driver_status = p.handler.driver_status;
    p.handler.windows_version = [] { return 0u; };
    return p;
  }
  bool logged(log::Level level, std::string_view text) {
    auto m = capture->messages(level);
    return std::find(m.begin(), m.end(), text) != m.end();
  }
  int count_sleeps(util::Clock::Duration d) {
    auto s = clock.sleeps();
    return static_cast<int>(std::count(s.begin(), s.end(), d));
  }
};

// The first build fails before any thread is started, which the ticker count of 0 confirms.
TEST(CommandLoop, BackendThatFailsToBuildStopsTheLoop) {
  LoopRig rig;
  auto [c_tx, c_rx] = util::make_channel<protocol::Command>();
  auto [e_tx, e_rx] = util::make_channel<protocol::ClientEvent>();
  auto parts = rig.parts(
      [](int) -> std::expected<bool, BridgeError> {
        return std::unexpected(BridgeError::InvalidSensorBackend());
      },
      [](TickSender, int) {});
  EXPECT_FALSE(
      run(std::move(c_rx), e_tx, shared::UiProxy(rig.ui), shared::builtin_settings(), parts));
  EXPECT_TRUE(rig.logged(log::Level::Error,
                         "Failed to set up the backend sensor APIs: InvalidSensorBackend"));
  EXPECT_EQ(rig.tickers.load(), 0);
}

TEST(CommandLoop, EndedBackendIsRebuiltAfterThePauseAndAFailedRebuildEndsSupervision) {
  LoopRig rig;
  auto [c_tx, c_rx] = util::make_channel<protocol::Command>();
  auto [e_tx, e_rx] = util::make_channel<protocol::ClientEvent>();
  // First back end quits, the second runs, the third cannot be built.
  auto parts = rig.parts(
      [](int n) -> std::expected<bool, BridgeError> {
        // Builds 0 and 1 both quit, and each costs one pause of 1500 ms before the next build.
        // Build 2 is refused, which makes three builds and two pauses.
        if (n == 0) return true;
        if (n == 1) return true;
        return std::unexpected(BridgeError::InvalidSensorBackend());
      },
      [](TickSender s, int) {
        while (s.is_connected()) std::this_thread::sleep_for(1ms);
      });
  EXPECT_FALSE(
      run(std::move(c_rx), e_tx, shared::UiProxy(rig.ui), shared::builtin_settings(), parts));
  EXPECT_EQ(rig.builds.load(), 3);
  EXPECT_EQ(rig.count_sleeps(1500ms), 2);
  EXPECT_TRUE(rig.logged(log::Level::Warn, "Respawning BACKEND thread (after 1500 ms)"));
  EXPECT_TRUE(rig.logged(log::Level::Warn, "Backend event-handler loop has terminated"));
  EXPECT_TRUE(rig.logged(log::Level::Info, "CommandHandler: TERMINATING ..."));
  // A back-end rebuild leaves the running ticker alone.
  EXPECT_EQ(rig.tickers.load(), 1);
}

TEST(CommandLoop, EndedTickerIsRespawnedAndAFailedStepEndsSupervision) {
  LoopRig rig;
  auto [c_tx, c_rx] = util::make_channel<protocol::Command>();
  auto [e_tx, e_rx] = util::make_channel<protocol::ClientEvent>();
  auto commands = std::make_shared<util::Sender<protocol::Command>>(c_tx);
  // The shared copy is now the one sender left, so clearing it closes the channel.
  c_tx = {};
  auto parts = rig.parts([](int) -> std::expected<bool, BridgeError> { return false; },
                         [commands](TickSender, int n) {
                           // Each ticker returns at once and is respawned; the fourth closes the
                           // command channel, and the step that notices this ends supervision.
                           if (n == 3) *commands = {};  // the command channel closes
                         });
  EXPECT_TRUE(
      run(std::move(c_rx), e_tx, shared::UiProxy(rig.ui), shared::builtin_settings(), parts));
  // More than four may start, because the loop can respawn the ticker again before a step sees the
  // closed channel.
  EXPECT_GE(rig.tickers.load(), 4);
  EXPECT_TRUE(rig.logged(log::Level::Warn, "Respawning TICKER thread"));
  EXPECT_TRUE(rig.logged(log::Level::Error, "Command handler failed: WebsocketServerError"));
  EXPECT_EQ(rig.count_sleeps(200ms), 1);
  EXPECT_EQ(rig.count_sleeps(1500ms), 0);
  // HandlerInit went to the UI loop first.
  std::lock_guard lock(rig.ui->mutex);
  EXPECT_EQ(rig.ui->events.front(), shared::LoopEvent(shared::HandlerEvent::init()));
}

// The UI loop ends once it has HandlerExit, as the tray's does; the program
// then keeps running for the clients' close frames.
TEST(CommandLoop, AnExitEndsTheLoopWithoutAnError) {
  LoopRig rig;
  // Captures a plain pointer, since a shared_ptr to ui stored inside ui->wake would keep ui alive
  // through itself.
  rig.ui->wake = [ui = rig.ui.get()] {
    std::lock_guard lock(ui->mutex);
    if (!ui->events.empty() && ui->events.back() == shared::LoopEvent(shared::HandlerEvent::exit()))
      ui->alive = false;
  };
  auto [c_tx, c_rx] = util::make_channel<protocol::Command>();
  auto [e_tx, e_rx] = util::make_channel<protocol::ClientEvent>();
  // Queued before run, so the exit is already waiting when the handler is first stepped.
  ASSERT_TRUE(c_tx.send(protocol::Command{protocol::Command::TAVoExit{}}));
  // The production ticker, on the rig's clock.
  auto parts = rig.parts([](int) -> std::expected<bool, BridgeError> { return false; }, {});
  EXPECT_TRUE(
      run(std::move(c_rx), e_tx, shared::UiProxy(rig.ui), shared::builtin_settings(), parts));
  // Holds because closing is set before the back end's channel closes, which sends the fake's
  // closed-channel error to the debug log.
  EXPECT_EQ(rig.capture->messages(log::Level::Error), std::vector<std::string>{});
  EXPECT_EQ(rig.builds.load(), 1);
  EXPECT_EQ(rig.count_sleeps(1500ms), 0);
  std::lock_guard lock(rig.ui->mutex);
  EXPECT_EQ(rig.ui->events.back(), shared::LoopEvent(shared::HandlerEvent::exit()));
}

}  // namespace
}  // namespace tavo::server
