/*
 * Drives one CommandHandler by hand through the opposite ends of its channels, on a manual clock
 * and without threads. A test queues commands, ticks or back-end responses on the Rig's senders,
 * calls process_messages or step, and then checks what arrived for the back end, the clients and
 * the UI loop. Nothing is handled between those calls, so the order of sends, clock changes and
 * calls decides the result. Some tests drain a queue just to discard earlier traffic before the
 * part they check.
 */
#include "server/command_handler.h"

#include <gtest/gtest.h>

#include "protocol/client_event.h"
#include "util/log.h"

namespace tavo::server {
namespace {

using namespace std::chrono_literals;
using backend::BackendCommand;
using backend::BackendResponse;
using protocol::Command;
using protocol::OkEvent;

// Keeps the opposite ends of the handler's six channels. The handler is the last member and so is
// destroyed first, while the clock, the log capture and the client count it uses still exist.
struct Rig {
  util::ManualClock clock;
  std::size_t clients = 0;
  log::ScopedCapture capture;
  util::Sender<Command> commands;
  transport::EventReceiver events;
  backend::DisconnectSender disconnects;
  backend::BackendCommandReceiver to_backend;
  backend::BackendResponseSender responses;
  TickSender tick_tx;
  TickReceiver ticks;
  std::shared_ptr<shared::detail::UiLoopShared> ui =
      std::make_shared<shared::detail::UiLoopShared>();
  std::unique_ptr<CommandHandler> handler;

  explicit Rig(std::function<void()> release_free_memory = {}) {
    ui->wake = [] {};
    auto [c_tx, c_rx] = util::make_channel<Command>();
    auto [e_tx, e_rx] = util::make_channel<protocol::ClientEvent>();
    auto [d_tx, d_rx] = util::make_channel<std::string>();
    auto [b_tx, b_rx] = util::make_channel<BackendCommand>();
    auto [r_tx, r_rx] = util::make_channel<BackendResponse>();
    auto [t_tx, t_rx] = util::make_channel<util::Clock::TimePoint>();
    // The local senders copied here die with the constructor, which leaves the Rig with the sole
    // sender for commands, responses and ticks. Assigning {} to one of them therefore closes that
    // channel for the handler.
    commands = c_tx;
    events = std::move(e_rx);
    disconnects = d_tx;
    to_backend = std::move(b_rx);
    responses = r_tx;
    tick_tx = t_tx;
    ticks = std::move(t_rx);
    HandlerEnvironment env;
    env.clock = &clock;
    env.client_count = [this] { return clients; };
    env.driver_status = [] { return protocol::DriverStatus::NotChecked; };
    env.detect_driver_status = [] { return protocol::DriverStatus::NotInstalled; };
    env.windows_version = [] { return 0u; };
    env.release_free_memory = std::move(release_free_memory);
    handler = std::make_unique<CommandHandler>(std::move(c_rx), e_tx, shared::UiProxy(ui),
                                               std::move(d_rx), shared::builtin_settings(),
                                               std::move(b_tx), std::move(r_rx), env);
  }
  // Leaves Command::client at its default. ASSERT_TRUE needs a void function, and a failure leaves
  // this helper but not the calling test.
  void send(Command::Variant c) { ASSERT_TRUE(commands.send(Command{std::move(c)})); }
  // One tick of the ticker at the clock's time, processed with what waits before it.
  void tick() {
    ASSERT_TRUE(tick_tx.send(clock.now()));
    ASSERT_TRUE(handler->process_messages(ticks));
  }
  // Empties the queue, so a second call returns what was sent since the first. It also works after
  // the handler is destroyed, because the receiver belongs to the Rig.
  std::vector<BackendCommand> backend_commands() {
    std::vector<BackendCommand> out;
    while (auto c = to_backend.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  std::vector<protocol::ClientEvent> sent_events() {
    std::vector<protocol::ClientEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // Copies under the queue's mutex and removes nothing, so counts grow over the whole test.
  std::vector<shared::LoopEvent> ui_events() {
    std::lock_guard lock(ui->mutex);
    return {ui->events.begin(), ui->events.end()};
  }
};

BackendCommand forwarded(Command::Variant c) {
  return BackendCommand{BackendCommand::ForwardToSensors{Command{std::move(c)}}};
}

// Gives each command a handler of its own and compares the complete list of back-end commands. An
// empty list means that nothing goes to the back end, as for TavoVersion.
TEST(CommandHandler, CommandsMapToBackendCommands) {
  struct Case {
    Command::Variant command;
    std::vector<BackendCommand> expected;
  };
  const std::vector<Case> cases = {
      {Command::CloseDevices{}, {forwarded(Command::CloseDevices{})}},
      {Command::Connect{"KY-WOK-1"}, {BackendCommand{BackendCommand::ConnectBySerial{"KY-WOK-1"}}}},
      {Command::DevicesInfo{}, {BackendCommand{BackendCommand::GetDevicesInfo{}}}},
      {Command::ZeroInputs{"A"}, {forwarded(Command::ZeroInputs{"A"})}},
      {Command::StopSampling{}, {forwarded(Command::StopSampling{})}},
      {Command::TavoVersion{}, {}},
      {Command::Drivers{protocol::DriverCommand::OpenWindowsUpdate}, {}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.send(c.command);
    ASSERT_TRUE(rig.handler->process_messages(rig.ticks));
    EXPECT_EQ(rig.backend_commands(), c.expected) << Command{c.command}.type_name();
  }
}

// Builds the commands by hand because Rig::send cannot set a client. A start also sends a back-end
// command that is not a forward, so the loop below skips other kinds.
TEST(CommandHandler, ForwardedCommandsKeepTheirClient) {
  Rig rig;
  for (Command::Variant c :
       {Command::Variant{Command::ZeroInputs{"A"}}, Command::Variant{Command::StartSampling{}}}) {
    Command command{std::move(c)};
    command.client = 5;
    ASSERT_TRUE(rig.commands.send(std::move(command)));
  }
  ASSERT_TRUE(rig.handler->process_messages(rig.ticks));
  std::vector<protocol::ClientId> clients;
  for (const BackendCommand& sent : rig.backend_commands()) {
    if (const auto* f = std::get_if<BackendCommand::ForwardToSensors>(&sent.value))
      clients.push_back(f->command.client);
  }
  EXPECT_EQ(clients, (std::vector<protocol::ClientId>{5, 5}));
}

TEST(CommandHandler, StatusVersionAndDriverEvents) {
  Rig rig;
  rig.send(Command::CheckStatus{});
  rig.send(Command::TavoVersion{});
  rig.send(Command::Drivers{protocol::DriverCommand::DriverStatus});
  rig.send(Command::Drivers{protocol::DriverCommand::DetectInstalled});
  // Time moves after the sends and before the pass, so an uptime of 3 shows that it is measured
  // when the command is handled, not when it is queued.
  rig.clock.advance(3s);
  ASSERT_TRUE(rig.handler->process_messages(rig.ticks));
  auto events = rig.sent_events();
  ASSERT_EQ(events.size(), 4u);
  auto status = std::get<protocol::TAVoStatus>(events[0].ok_event()->value);
  // Counts the command being answered but not the three still waiting behind it.
  EXPECT_EQ(status.commands_received, 1u);
  EXPECT_EQ(status.tavo_uptime_seconds, 3u);
  EXPECT_EQ(status.tavo_version, "1.3.0");
  EXPECT_EQ(events[1], protocol::ClientEvent::ok(OkEvent::TavoVersion{"1.3.0"}));
  EXPECT_EQ(events[2], protocol::ClientEvent::ok(OkEvent::DriverStatus{}));
  // DetectInstalled found no driver: the tray shows the error.
  EXPECT_EQ(rig.ui_events(), std::vector<shared::LoopEvent>{shared::HandlerEvent::error(
                                 shared::HandlerErrorKind::DravonDriverRequired)});
}

// Both commands are queued before the pass, yet the pass ends with the exit: one event goes out
// and commands_received is 1, so TavoVersion was not taken.
TEST(CommandHandler, ExitStopsEverythingAndLeavesLaterCommandsQueued) {
  Rig rig;
  rig.send(Command::TAVoExit{});
  rig.send(Command::TavoVersion{});
  ASSERT_TRUE(rig.handler->process_messages(rig.ticks));
  EXPECT_EQ(rig.backend_commands(),
            (std::vector<BackendCommand>{forwarded(Command::StopSampling{}),
                                         BackendCommand{BackendCommand::ScanningEnable{false}},
                                         BackendCommand{BackendCommand::CloseAllDevices{}}}));
  auto events = rig.sent_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<protocol::TAVoStatus>(events[0].ok_event()->value));
  EXPECT_EQ(rig.clock.sleeps(), std::vector<util::Clock::Duration>{300ms});
  EXPECT_EQ(rig.ui_events(), std::vector<shared::LoopEvent>{shared::HandlerEvent::exit()});
  EXPECT_EQ(rig.handler->commands_received(), 1u);
}

TEST(CommandHandler, ZeroSamplePeriodIsRefused) {
  Rig rig;
  protocol::SensorStartCommand sensor;
  sensor.serial_number = "A";
  rig.send(Command::StartSampling{{sensor}});
  ASSERT_TRUE(rig.handler->process_messages(rig.ticks));
  EXPECT_TRUE(rig.backend_commands().empty());
  EXPECT_FALSE(rig.handler->sampling());
  auto events = rig.sent_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].to_json(), R"({"Error":{"Error":"InvalidParameters"}})");
}

// Pins kMinSamplePeriodUs as the lowest accepted period, for a start and for configuring one
// device: one below it is refused, the value itself passes.
TEST(CommandHandler, SamplePeriodsBelowTheFloorAreRefused) {
  struct Case {
    Command command;
    bool refused;
  };
  // Sensor A is valid in each row and B carries the tested period, so a refusal shows that one bad
  // sensor rejects the whole start.
  const auto start = [](std::uint32_t period) {
    return Command{Command::StartSampling{
        {{"A", 1000, std::nullopt, std::nullopt}, {"B", period, std::nullopt, std::nullopt}}}};
  };
  const auto configure = [](std::uint32_t period) {
    return Command{Command::ConfigureDevice{"A", period, std::nullopt}};
  };
  const Case cases[] = {
      {start(1), true},
      {start(kMinSamplePeriodUs - 1), true},
      {start(kMinSamplePeriodUs), false},
      {configure(0), true},
      {configure(1), true},
      {configure(kMinSamplePeriodUs - 1), true},
      {configure(kMinSamplePeriodUs), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command.type_name()) + (c.refused ? " refused" : " accepted"));
    Rig rig;
    rig.send(c.command.value);
    ASSERT_TRUE(rig.handler->process_messages(rig.ticks));
    const auto events = rig.sent_events();
    if (c.refused) {
      EXPECT_TRUE(rig.backend_commands().empty());
      EXPECT_FALSE(rig.handler->sampling());
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].to_json(), R"({"Error":{"Error":"InvalidParameters"}})");
    } else {
      EXPECT_FALSE(rig.backend_commands().empty());
      EXPECT_TRUE(events.empty());
    }
  }
}

// A stop arms the release, and the second tick after it releases once. The counter reads 0 before
// the stop, 0 after the first tick, 1 after the second and still 1 after two more.
TEST(CommandHandler, MemoryGoesBackTwoIdleTicksAfterAStop) {
  int releases = 0;
  Rig rig([&] { ++releases; });
  rig.tick();
  EXPECT_EQ(releases, 0);  // nothing was stopped
  rig.send(Command::StartSampling{{{"A", 1000, std::nullopt, std::nullopt}}});
  rig.send(Command::StopSampling{});
  ASSERT_TRUE(rig.handler->process_messages(rig.ticks));
  rig.tick();
  EXPECT_EQ(releases, 0);
  rig.tick();
  EXPECT_EQ(releases, 1);
  rig.tick();
  rig.tick();
  EXPECT_EQ(releases, 1);
}

// Commands are counted between ticks: 1 + 9998 = 9999 are no burst, 10000 are. The tick that
// counts a burst starts the wait, and the second tick after it without a new burst releases, even
// while sampling.
TEST(CommandHandler, MemoryGoesBackTwoTicksAfterABurstOfCommandsEvenWhileSampling) {
  int releases = 0;
  Rig rig([&] { ++releases; });
  auto burst = [&](int count) {
    for (int i = 0; i < count; ++i) rig.send(Command::CloseDevice{"absent"});
    ASSERT_TRUE(rig.handler->process_messages(rig.ticks));
  };
  rig.send(Command::StartSampling{{{"A", 1000, std::nullopt, std::nullopt}}});
  burst(9998);  // with the start, one short of a burst
  rig.tick();
  rig.tick();
  rig.tick();
  EXPECT_EQ(releases, 0);
  // 6000 + 4000 = 10000 in two passes with no tick between them, so the count has to survive from
  // one pass to the next.
  burst(6000);
  burst(4000);  // a burst within one second, in two parts
  rig.tick();
  EXPECT_EQ(releases, 0);
  // Arrives before the first quiet tick, so the wait starts over: the next tick counts this burst,
  // the one after it is the first quiet tick, and the third releases.
  burst(10000);  // it goes on: the release waits for its end
  rig.tick();
  rig.tick();
  EXPECT_EQ(releases, 0);
  rig.tick();
  EXPECT_EQ(releases, 1);
  rig.tick();
  rig.tick();
  EXPECT_EQ(releases, 1);
  EXPECT_TRUE(rig.handler->sampling());
}

// Each round stamps a tick, moves the clock by 1001 ms and then lets the handler take the tick, so
// five rounds cover 5005 ms without client commands. Each tick sends ConnectNewSensors; the fifth
// also asks for DevicesInfo and leaves idle_ms at 0.
TEST(CommandHandler, FifthQuietTickRefreshesDeviceRecords) {
  Rig rig;
  for (int i = 0; i < 5; ++i) {
    auto t = rig.clock.now();
    rig.clock.advance(1001ms);
    ASSERT_TRUE(rig.tick_tx.send(t));
    ASSERT_TRUE(rig.handler->process_messages(rig.ticks));
    auto sent = rig.backend_commands();
    std::vector<BackendCommand> expected{BackendCommand{BackendCommand::ConnectNewSensors{}}};
    if (i == 4) expected.push_back(forwarded(Command::DevicesInfo{}));
    EXPECT_EQ(sent, expected) << "tick " << i;
  }
  EXPECT_EQ(rig.handler->idle_ms(), 0u);
  EXPECT_EQ(rig.ui_events().size(), 5u);
}

// The client count matters where it leaves or reaches zero: 0 to 2 sends one ClientConnected, 2 to
// 1 sends nothing, and 1 to 0 sends ClientDisconnected and a stop.
TEST(CommandHandler, ClientCountsDriveConnectAndLastClientStop) {
  Rig rig;
  protocol::SensorStartCommand sensor{"A", 1000, std::nullopt, std::nullopt};
  rig.send(Command::StartSampling{{sensor}});
  rig.clients = 2;
  ASSERT_TRUE(rig.handler->step(rig.ticks));
  auto sent = rig.backend_commands();
  ASSERT_EQ(sent.size(), 3u);  // barrier, forward, ClientConnected
  EXPECT_EQ(sent[2], BackendCommand{BackendCommand::ClientConnected{}});
  rig.clients = 1;
  ASSERT_TRUE(rig.handler->step(rig.ticks));
  EXPECT_TRUE(rig.backend_commands().empty());
  rig.clients = 0;
  ASSERT_TRUE(rig.handler->step(rig.ticks));
  EXPECT_EQ(rig.backend_commands(),
            (std::vector<BackendCommand>{BackendCommand{BackendCommand::ClientDisconnected{}},
                                         forwarded(Command::StopSampling{})}));
  EXPECT_EQ(rig.clock.sleeps(), (std::vector<util::Clock::Duration>{10ms, 10ms, 100ms}));
  // The stop for the last client goes to the back end and leaves the handler's own sampling state
  // on.
  EXPECT_TRUE(rig.handler->sampling());
}

// The first two passes take one response each. The third answers CheckStatus before it takes the
// last response, so the status reports 2 restarts and not 3.
TEST(CommandHandler, OneBackendResponsePerStep) {
  Rig rig;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(rig.responses.send(BackendResponse{BackendResponse::RestartedSensor{"x"}}));
  ASSERT_TRUE(rig.handler->process_messages(rig.ticks));
  EXPECT_EQ(rig.responses.is_connected(), true);
  ASSERT_TRUE(rig.handler->process_messages(rig.ticks));
  rig.send(Command::CheckStatus{});
  ASSERT_TRUE(rig.handler->process_messages(rig.ticks));  // command pass takes the third
  auto events = rig.sent_events();
  ASSERT_EQ(events.size(), 1u);
  // The command comes first in its pass, before that pass takes the third response.
  EXPECT_EQ(std::get<protocol::TAVoStatus>(events[0].ok_event()->value).device_restarts, 2u);
}

// Dropping the Rig's sender closes the channel for good, so each half needs a new Rig. The closed
// channel comes back as an error value.
TEST(CommandHandler, ClosedInputsEndTheCall) {
  {
    Rig rig;
    rig.commands = {};
    auto r = rig.handler->process_messages(rig.ticks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), protocol::BridgeError::WebsocketServerError());
  }
  {
    Rig rig;
    rig.responses = {};
    auto r = rig.handler->step(rig.ticks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), protocol::BridgeError::BackendFailed("receiving on a closed channel"));
    EXPECT_EQ(rig.capture->messages(log::Level::Error).back(),
              "Unhandled error: BackendFailed(\"receiving on a closed channel\"), exiting ...");
  }
}

// The offsets event waits until both requested sensors have reported. A repeated A and an unknown
// C do not stand in for B, so the event comes with B's report and holds two offsets. A report
// after that is accepted but adds a warning and no event.
TEST(CommandHandler, StartReportsMakeOneOffsetsEvent) {
  Rig rig;
  rig.send(Command::StartSampling{
      {{"A", 1000, std::nullopt, std::nullopt}, {"B", 1000, std::nullopt, std::nullopt}}});
  ASSERT_TRUE(rig.handler->process_messages(rig.ticks));
  auto report = [&](std::string id) {
    backend::StartTime t;
    t.sensor_id = std::move(id);
    // Unlike the requested 1000, so the check on requested_starts below shows that a report does
    // not overwrite the request.
    t.sample_period_us = 5;
    t.start_time = rig.clock.now();
    return t;
  };
  ASSERT_TRUE(rig.handler->handle_start_report(report("A")));
  ASSERT_TRUE(rig.handler->handle_start_report(report("A")));  // duplicate
  ASSERT_TRUE(rig.handler->handle_start_report(report("C")));  // not requested
  EXPECT_TRUE(rig.sent_events().empty());
  ASSERT_TRUE(rig.handler->handle_start_report(report("B")));
  auto events = rig.sent_events();
  ASSERT_EQ(events.size(), 1u);
  auto offsets = std::get<OkEvent::StartTimeOffsets>(events[0].ok_event()->value).offsets;
  ASSERT_EQ(offsets.size(), 2u);
  EXPECT_EQ(rig.handler->requested_starts()[0].sample_period_us, 1000u);
  ASSERT_TRUE(rig.handler->handle_start_report(report("A")));  // complete
  EXPECT_TRUE(rig.sent_events().empty());
  auto warns = rig.capture->messages(log::Level::Warn);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_TRUE(
      warns[1].starts_with("Failed to process start-time event: SensorStartTimeError("
                           "\"All requested sensors have already started sampling"));
}

// The tick finds the UI loop gone, which makes the handler closing while step still succeeds. The
// TavoVersion sent afterwards gets no answer.
TEST(CommandHandler, AClosedUiLoopIsTheProgramClosingNotAFailure) {
  Rig rig;
  {
    std::lock_guard lock(rig.ui->mutex);
    rig.ui->alive = false;
  }
  ASSERT_TRUE(rig.tick_tx.send(rig.clock.now()));
  ASSERT_TRUE(rig.handler->step(rig.ticks));
  EXPECT_TRUE(rig.handler->closing());
  rig.send(Command::TavoVersion{});
  ASSERT_TRUE(rig.handler->step(rig.ticks));
  EXPECT_TRUE(rig.sent_events().empty());
  rig.handler.reset();
  // Covers both steps and the destruction: neither the ConnectNewSensors of a normal tick nor the
  // stop and close of a normal destruction was sent.
  EXPECT_TRUE(rig.backend_commands().empty());
  EXPECT_TRUE(rig.capture->messages(log::Level::Error).empty());
}

// Here closing comes from TAVoExit while the UI loop is still alive. Once that loop is gone too,
// the waiting tick and command must cause no event, error or back-end command.
TEST(CommandHandler, AfterTheExitSequenceTheHandlerIsClosing) {
  Rig rig;
  rig.clients = 1;
  rig.send(Command::StartSampling{{{"A", 1000, std::nullopt, std::nullopt}}});
  rig.send(Command::TAVoExit{});
  ASSERT_TRUE(rig.handler->step(rig.ticks));
  EXPECT_TRUE(rig.handler->closing());
  rig.backend_commands();
  rig.sent_events();
  {  // the UI loop ends on HandlerExit
    std::lock_guard lock(rig.ui->mutex);
    rig.ui->alive = false;
  }
  ASSERT_TRUE(rig.tick_tx.send(rig.clock.now()));
  rig.send(Command::TavoVersion{});
  ASSERT_TRUE(rig.handler->step(rig.ticks));
  EXPECT_TRUE(rig.sent_events().empty());
  // The exit sequence closed every device already.
  rig.handler.reset();
  EXPECT_TRUE(rig.backend_commands().empty());
  EXPECT_TRUE(rig.capture->messages(log::Level::Error).empty());
}

// Without an exit sequence the destructor itself ends sampling and closes the devices, in that
// order.
TEST(CommandHandler, DestructionStopsAndClosesDevices) {
  Rig rig;
  rig.send(Command::StartSampling{{{"A", 1000, std::nullopt, std::nullopt}}});
  ASSERT_TRUE(rig.handler->process_messages(rig.ticks));
  rig.backend_commands();
  rig.handler.reset();
  EXPECT_EQ(rig.backend_commands(),
            (std::vector<BackendCommand>{forwarded(Command::StopSampling{}),
                                         forwarded(Command::CloseDevices{})}));
}

}  // namespace
}  // namespace tavo::server
