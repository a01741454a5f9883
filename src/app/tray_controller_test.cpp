/*
 * Drives TrayController through handle() with a hand-moved clock and a fake tray back end, so its
 * timing and its display can be checked without a real tray or real waiting. The controller draws
 * through FakeBackend and FakeIcon, which record what they are given in one shared FakeTrayState.
 * Clicks travel the other way: the tests call the sink stored in that state, then pass in a loop
 * event so that the controller takes the click from its queue. Results are read from the returned
 * LoopControl, the recorded state, the action counters and the captured log lines. The last test
 * stands apart and pins the debug texts of the handler events.
 */
#include "app/tray_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the fake tray shows and how it got there, kept outside the icon so that it can still be
// read after the icon is destroyed. The two set counters count successful setter calls only; the
// icon and tooltip given at creation do not add to them, so a test can compare them directly with
// the number of events it sent.
struct FakeTrayState {
  int created = 0;
  bool shown = false;
  ui::TrayIconKind icon = ui::TrayIconKind::Normal;
  std::string tooltip;
  int icon_sets = 0;
  int tooltip_sets = 0;
  // Makes both setters of an existing icon fail; creation has its own switch, FakeBackend::fail.
  bool fail_setters = false;
  ui::MenuSink sink;
  std::vector<ui::MenuEntry> menu;
};

class FakeIcon final : public ui::TrayIcon {
 public:
  explicit FakeIcon(FakeTrayState& state) : state_(state) {}
  // The only place that clears shown, so a false value after a successful start proves that the
  // controller has destroyed its icon.
  ~FakeIcon() override { state_.shown = false; }
  std::expected<void, std::string> set_icon(ui::TrayIconKind kind) override {
    // A failing setter returns before it touches the state, so the last good icon and the counters
    // stay as they were.
    if (state_.fail_setters) return std::unexpected(std::string("no icon"));
    ++state_.icon_sets;
    state_.icon = kind;
    return {};
  }
  std::expected<void, std::string> set_tooltip(std::string_view text) override {
    if (state_.fail_setters) return std::unexpected(std::string("no tooltip"));
    ++state_.tooltip_sets;
    state_.tooltip = std::string(text);
    return {};
  }

 private:
  // Refers to the state inside FakeBackend, so the back end must outlive the icon.
  FakeTrayState& state_;
};

class FakeBackend final : public ui::TrayBackend {
 public:
  std::expected<std::unique_ptr<ui::TrayIcon>, std::string> create_icon(
      const std::vector<ui::MenuEntry>& menu, std::string_view tooltip, ui::TrayIconKind icon,
      ui::MenuSink sink) override {
    // Fails before the state is touched: created stays 0 and no sink is stored.
    if (fail) return std::unexpected(std::string("no notification area"));
    ++state.created;
    state.shown = true;
    state.icon = icon;
    state.tooltip = std::string(tooltip);
    state.sink = std::move(sink);
    state.menu = menu;
    // The caller owns the icon; the fake keeps only the state the icon writes to.
    return std::make_unique<FakeIcon>(state);
  }
  FakeTrayState state;
  bool fail = false;
};

// Sets up a controller whose three actions only count their calls. The controller is built but not
// started, so a test can send events before the icon exists.
class TrayControllerTest : public ::testing::Test {
 protected:
  TrayControllerTest()
      : tray_(backend_, clock_, TrayConfig{"bridge.example", {65495, 60243}},
              TrayActions{[this] { ++exit_requests_; }, [this] { ++exports_; },
                          [this] { ++wakes_; }}) {}

  // Creates the icon, and with it the sink that click() needs.
  ui::LoopControl start() { return tray_.handle(shared::LoopStarted{}); }
  ui::LoopControl send(shared::HandlerEvent e) { return tray_.handle(e); }
  // Only queues the click and wakes the loop; nothing is acted on until the test passes another
  // event to handle(). Needs start() first, because the sink is stored when the icon is created.
  void click(ui::MenuItemId id) { backend_.state.sink(id); }

  log::ScopedCapture cap_;
  util::ManualClock clock_;
  FakeBackend backend_;
  int exit_requests_ = 0;
  int exports_ = 0;
  int wakes_ = 0;
  // Declared last so that it is destroyed first: the controller holds references to clock_ and
  // backend_, and destroying its icon writes to backend_.state.
  TrayController tray_;
};

TEST_F(TrayControllerTest, StartShowsTheNormalIconWithTheMenu) {
  EXPECT_EQ(start().mode, ui::LoopControl::Mode::Wait);
  EXPECT_TRUE(backend_.state.shown);
  EXPECT_EQ(backend_.state.icon, ui::TrayIconKind::Normal);
  EXPECT_EQ(backend_.state.tooltip, "Ky Sampling");
  // Flattens the menu to text, with "-" for a separator, so that one comparison checks both the
  // labels and their order.
  std::vector<std::string> labels;
  for (const auto& e : backend_.state.menu)
    labels.push_back(e.kind == ui::MenuEntry::Kind::Separator ? "-" : e.label);
  EXPECT_THAT(labels, ElementsAre("About Ky Sampling", "-", "Save Diagnostics...", "-", "Exit"));
}

// Takes each error kind through the same started controller without resolving the one before, so
// it also shows that a new error replaces the current one. The host and ports in the texts come
// from the fixture's TrayConfig, not from the defaults.
TEST_F(TrayControllerTest, ErrorTooltips) {
  start();
  struct Case {
    shared::HandlerErrorKind kind;
    const char* tooltip;
  };
  const Case cases[] = {
      {shared::HandlerErrorKind::DNSLookup, "Ky Sampling DNS lookup failed for bridge.example"},
      {shared::HandlerErrorKind::PortsInUse,
       "Ky Sampling: all required ports are in use. 65495, 60243"},
      {shared::HandlerErrorKind::DravonDriverRequired,
       "Ky Sampling requires the Dravon driver to be installed"},
      {shared::HandlerErrorKind::DeviceInUse,
       "One or more devices are in use by another application"},
      {shared::HandlerErrorKind::Other, "Ky Sampling has encountered an error"},
  };
  for (const auto& c : cases) {
    // Drops the lines of the cases before, so that the check below sees just the one line this
    // error writes.
    cap_->clear();
    send(shared::HandlerEvent::error(c.kind));
    EXPECT_EQ(backend_.state.icon, ui::TrayIconKind::Error);
    EXPECT_EQ(backend_.state.tooltip, c.tooltip);
    EXPECT_THAT(cap_->messages(log::Level::Info), ElementsAre(c.tooltip));
    EXPECT_EQ(tray_.current_error(), c.kind);
  }
}

TEST_F(TrayControllerTest, ErrorBeforeTheIconIsShownOnceTheIconExists) {
  // An error that reaches the tray before its icon exists is shown once it does.
  send(shared::HandlerEvent::error(shared::HandlerErrorKind::PortsInUse));
  // The error is only remembered here: with no icon there is nothing to set, and the error must
  // not create one.
  EXPECT_EQ(backend_.state.created, 0);
  start();
  EXPECT_EQ(backend_.state.icon, ui::TrayIconKind::Error);
  EXPECT_EQ(backend_.state.tooltip, "Ky Sampling: all required ports are in use. 65495, 60243");
}

// An error is cleared only by a resolve of its own kind. With PortsInUse current, resolving
// DravonDriverRequired leaves the icon and the error alone.
TEST_F(TrayControllerTest, ResolvingAnotherKindChangesNothing) {
  start();
  send(shared::HandlerEvent::error(shared::HandlerErrorKind::PortsInUse));
  send(shared::HandlerEvent::error_resolved(shared::HandlerErrorKind::DravonDriverRequired));
  EXPECT_EQ(backend_.state.icon, ui::TrayIconKind::Error);
  EXPECT_EQ(tray_.current_error(), shared::HandlerErrorKind::PortsInUse);

  send(shared::HandlerEvent::error_resolved(shared::HandlerErrorKind::PortsInUse));
  EXPECT_EQ(backend_.state.icon, ui::TrayIconKind::Normal);
  EXPECT_EQ(backend_.state.tooltip, "Ky Sampling");
  EXPECT_EQ(tray_.current_error(), std::nullopt);

  // With no error current, a resolve must not redraw the idle icon, so the count has to stay the
  // same.
  const int sets = backend_.state.icon_sets;
  send(shared::HandlerEvent::error_resolved(
      shared::HandlerErrorKind::PortsInUse));  // nothing current
  EXPECT_EQ(backend_.state.icon_sets, sets);
}

TEST_F(TrayControllerTest, DeviceInUseIsLoggedAtMostEveryFiveSeconds) {
  start();
  // Reports arrive at 0 s, 1 s and so on up to 59 s. Only the first is logged, although a minute
  // passes, because the pause runs from the last report and not from the last logged line: each
  // report is 1 s after the one before, which is under 5 s.
  for (int i = 0; i < 60; ++i) {
    send(shared::HandlerEvent::error(shared::HandlerErrorKind::DeviceInUse));
    clock_.advance(1s);
  }
  EXPECT_EQ(cap_->messages(log::Level::Info).size(), 1u);
  EXPECT_EQ(backend_.state.tooltip_sets, 60);  // set every time

  // The last report came at 59 s and the loop left the clock at 60 s, so this moves it to 64 s,
  // exactly 5 s later. The limit is inclusive: 5000 ms logs again, while the 4999 ms below does
  // not.
  clock_.advance(4s);  // 5 s since the last report
  send(shared::HandlerEvent::error(shared::HandlerErrorKind::DeviceInUse));
  EXPECT_EQ(cap_->messages(log::Level::Info).size(), 2u);
  clock_.advance(4999ms);
  send(shared::HandlerEvent::error(shared::HandlerErrorKind::DeviceInUse));
  EXPECT_EQ(cap_->messages(log::Level::Info).size(), 2u);
}

// The icon and the tooltip are set independently, so a failed icon does not stop the attempt at
// the tooltip and each failure gets its own line. The error is recorded all the same, which is
// what lets the later resolve find it and try to restore the idle look.
TEST_F(TrayControllerTest, SetterFailuresAreLoggedAndTheErrorStillRecorded) {
  start();
  backend_.state.fail_setters = true;
  send(shared::HandlerEvent::error(shared::HandlerErrorKind::Other));
  EXPECT_EQ(tray_.current_error(), shared::HandlerErrorKind::Other);
  EXPECT_THAT(
      cap_->messages(log::Level::Error),
      ElementsAre("Failed to set error icon: no icon", "Failed to set error tooltip: no tooltip"));
  cap_->clear();
  send(shared::HandlerEvent::error_resolved(shared::HandlerErrorKind::Other));
  EXPECT_THAT(
      cap_->messages(log::Level::Error),
      ElementsAre("Failed to set idle icon: no icon", "Failed to set idle tooltip: no tooltip"));
}

// Follows the exit deadline on the manual clock: armed at 0 ms for 500 ms, clicked again at 200
// ms, still waiting at 499 ms, ended at 500 ms.
TEST_F(TrayControllerTest, ExitClickedTwiceSendsOneExitAndEndsAtTheDeadline) {
  start();
  click(ui::MenuItemId::Exit);
  // The click has woken the loop but the exit is not requested yet; that happens when the wakeup
  // is handled.
  EXPECT_EQ(wakes_, 1);
  auto control = tray_.handle(shared::Wakeup{});
  EXPECT_EQ(exit_requests_, 1);
  ASSERT_EQ(control.mode, ui::LoopControl::Mode::WaitUntil);
  EXPECT_EQ(control.deadline, clock_.now() + 500ms);

  clock_.advance(200ms);
  click(ui::MenuItemId::Exit);
  control = tray_.handle(shared::Wakeup{});
  EXPECT_EQ(exit_requests_, 1);
  EXPECT_EQ(control.mode, ui::LoopControl::Mode::WaitUntil);  // the deadline is not moved
  // 200 ms of the 500 ms have passed, so 300 ms remain. A second click that armed the deadline
  // anew would give 500 ms here.
  EXPECT_EQ(control.deadline, clock_.now() + 300ms);
  EXPECT_THAT(cap_->messages(log::Level::Info),
              ElementsAre("Menu event id: exit", "Menu event exit app id: exit",
                          "Menu event id: exit", "Menu event exit app id: exit"));

  // Another event before the deadline keeps the loop waiting for it.
  clock_.advance(299ms);
  EXPECT_EQ(send(shared::HandlerEvent::tick()).mode, ui::LoopControl::Mode::WaitUntil);
  // Reaches exactly 500 ms; an event at the deadline itself ends the loop.
  clock_.advance(1ms);
  control = send(shared::HandlerEvent::tick());
  EXPECT_EQ(control.mode, ui::LoopControl::Mode::Exit);
  EXPECT_EQ(control.exit_code, 0);
  // The controller still exists here, so the icon was removed while the exit was handled and not
  // by the controller's destructor.
  EXPECT_FALSE(backend_.state.shown);
  EXPECT_EQ(cap_->messages(log::Level::Info).back(), "Scheduled exit NOW.");
}

TEST_F(TrayControllerTest, HandlerExitEndsAtOnce) {
  start();
  click(ui::MenuItemId::Exit);
  tray_.handle(shared::Wakeup{});
  // 190 ms before the deadline, so the exit below can only come from HandlerExit.
  clock_.advance(310ms);
  const auto control = send(shared::HandlerEvent::exit());
  EXPECT_EQ(control.mode, ui::LoopControl::Mode::Exit);
  EXPECT_EQ(control.exit_code, 0);
  EXPECT_FALSE(backend_.state.shown);
}

TEST_F(TrayControllerTest, CloseRequestActsLikeExit) {
  start();
  auto control = tray_.handle(shared::CloseRequested{});
  EXPECT_EQ(exit_requests_, 1);
  EXPECT_EQ(control.mode, ui::LoopControl::Mode::WaitUntil);
  // Each close request is logged, but the second sends no further exit command.
  tray_.handle(shared::CloseRequested{});
  EXPECT_EQ(exit_requests_, 1);
  EXPECT_THAT(cap_->messages(log::Level::Info),
              ElementsAre("Close requested. Exiting.", "Close requested. Exiting."));
}

// Clicks are taken in the order they were made, one per event: the first wakeup runs the export
// and leaves About queued for the second.
TEST_F(TrayControllerTest, OneMenuEventPerLoopEvent) {
  start();
  click(ui::MenuItemId::SaveDiagnostics);
  click(ui::MenuItemId::About);
  tray_.handle(shared::Wakeup{});
  EXPECT_EQ(exports_, 1);
  EXPECT_THAT(cap_->messages(log::Level::Info), ElementsAre("Menu event id: save-diagnostics"));
  tray_.handle(shared::Wakeup{});
  EXPECT_THAT(cap_->messages(log::Level::Info),
              ElementsAre("Menu event id: save-diagnostics", "Menu event id: about"));
  EXPECT_EQ(exports_, 1);
}

// Built without the fixture because creation has to fail. The empty TrayActions are enough, since
// no click or close request is sent. The exit code is 1 here, against 0 for a requested exit.
TEST(TrayControllerStart, IconFailureEndsTheProgram) {
  log::ScopedCapture cap;
  util::ManualClock clock;
  FakeBackend backend;
  backend.fail = true;
  TrayController tray(backend, clock, {}, {});
  const auto control = tray.handle(shared::LoopStarted{});
  EXPECT_EQ(control.mode, ui::LoopControl::Mode::Exit);
  EXPECT_EQ(control.exit_code, 1);
  EXPECT_THAT(cap->messages(log::Level::Error),
              ElementsAre("Failed to create the tray icon: no notification area"));
}

TEST(HandlerEventText, DebugTexts) {
  EXPECT_EQ(util::debug_text(shared::HandlerEvent::init()), "HandlerInit");
  EXPECT_EQ(util::debug_text(shared::HandlerEvent::tick()), "HandlerTick");
  EXPECT_EQ(util::debug_text(shared::HandlerEvent::exit()), "HandlerExit");
  EXPECT_EQ(util::debug_text(shared::HandlerEvent::error(shared::HandlerErrorKind::DNSLookup)),
            "HandlerError(DNSLookup)");
  EXPECT_EQ(util::debug_text(shared::HandlerEvent::error_resolved(
                shared::HandlerErrorKind::DravonDriverRequired)),
            "HandlerErrorResolved(DravonDriverRequired)");
  EXPECT_EQ(util::debug_text(shared::HandlerErrorKind::DeviceInUse), "DeviceInUse");
  // Pins the number of the enumerator as well as its text, so inserting or reordering kinds before
  // Other breaks this check.
  EXPECT_EQ(static_cast<int>(shared::HandlerErrorKind::Other), 4);
}

}  // namespace
}  // namespace tavo::app
