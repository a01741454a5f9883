// The back end's set-up, loop and watchdog.
#include "backend/backend.h"

#include <future>
#include <stdexcept>

#include "bridge/backend_test_fixture.h"

namespace tavo::backend {
namespace {

using namespace std::chrono_literals;
using protocol::BridgeError;
using protocol::Command;
using protocol::TransportKind;

// The whole line is compared, so a new setting or a changed default in the fixture's settings()
// must be entered here too.
const std::string kSettingsLine =
    "Starting TAVo backend with settings: TavoSettings { use_bluetooth: false, fw_updates: true, "
    "auto_fw_update: false, test_fw_updates: false, use_dravon: true, use_libusb: true, "
    "use_usbhid: false, use_spectrovis: false }";

TEST_F(BackendTest, SetUpBuildsTheTransportBackEndsTheSettingsAskFor) {
  struct Case {
    bool dravon, libusb, usbhid;
  };
  // Dravon and libusb are switched together here and usbhid apart from them; the last case shows
  // that a back end with no USB layer can still be built.
  for (const Case c : {Case{true, true, false}, Case{false, false, true}, Case{true, true, true},
                       Case{false, false, false}}) {
    // Names the failing combination in the test output, since all cases share the same assertions.
    SCOPED_TRACE(testing::Message() << c.dravon << c.libusb << c.usbhid);
    shared::TavoSettings s = settings(c.usbhid);
    s.use_dravon = c.dravon;
    s.use_libusb = c.libusb;
    ASSERT_TRUE(try_build(s));
    EXPECT_EQ(backend->has_dravon(), c.dravon);
    EXPECT_EQ(backend->has_libusb(), c.libusb);
    EXPECT_EQ(backend->has_usbhid(), c.usbhid);
    EXPECT_FALSE(backend->scanning());
    EXPECT_FALSE(backend->clients_connected());
    // Ends this back end before the next case builds its own.
    stop();
  }
}

TEST_F(BackendTest, SetUpLogsTheSettingsAndWhatLibusbCanDo) {
  // Makes the fake USB layer lack this ability, which brings out the second of the three Info
  // lines.
  usb->can_detach_kernel_driver = false;
  ASSERT_TRUE(try_build(settings()));
  // The vectors compare in order, so the settings line has to come first and no other Info line
  // may appear.
  EXPECT_EQ(cap->messages(log::Level::Info),
            (std::vector<std::string>{kSettingsLine,
                                      "Platform does not support the detaching of existing USB "
                                      "drivers",
                                      "We have LibUSB HOTPLUG"}));
  EXPECT_EQ(cap->messages(log::Level::Warn),
            std::vector<std::string>{"Starting TAVo without Bluetooth BLE support."});
}

TEST_F(BackendTest, SetUpUsesTheStoredSettingsElseTheBuiltInOnes) {
  // The stored settings are shared by the whole process, so whatever an earlier test left must go
  // first.
  shared::reset_settings_for_tests();
  // Leaves the settings in the options untouched, so that create has to find them itself. The
  // channels' far ends die when the lambda returns; the result is therefore only inspected, never
  // run.
  auto build_default = [&] {
    auto [event_tx, event_rx] = tavo::util::make_channel<protocol::ClientEvent>();
    auto [disconnect_tx, disconnect_rx] = tavo::util::make_channel<std::string>();
    auto [command_tx, command_rx] = tavo::util::make_channel<BackendCommand>();
    auto [response_tx, response_rx] = tavo::util::make_channel<BackendResponse>();
    BackendOptions options;
    options.clock = &clock;
    options.usb = usb;
    return Backend::create(std::move(event_tx), std::move(disconnect_tx), std::move(command_rx),
                           std::move(response_tx), std::move(options));
  };
  auto built_in = build_default();
  ASSERT_TRUE(built_in);
  EXPECT_TRUE((*built_in)->has_dravon() && (*built_in)->has_libusb());
  EXPECT_FALSE((*built_in)->has_usbhid());

  shared::TavoSettings stored = settings(true);
  // Together with usbhid switched on, this differs from the built-in settings in both checked
  // layers, so the two sources cannot be confused.
  stored.use_dravon = false;
  ASSERT_TRUE(shared::store_settings(stored));
  auto from_cell = build_default();
  // Reset before the assertions, because a failing ASSERT returns at once and would leave the
  // stored settings to later tests.
  shared::reset_settings_for_tests();
  ASSERT_TRUE(from_cell);
  EXPECT_FALSE((*from_cell)->has_dravon());
  EXPECT_TRUE((*from_cell)->has_usbhid());
}

TEST_F(BackendTest, SetUpFailsWithTheLayersErrorsButRunsWithoutUsbNodes) {
  // A libusb that is merely not available is tolerated: set-up succeeds without that layer, and
  // scanning can still be switched on.
  usb->libusb_error = BridgeError::BackendNotAvailable(protocol::TransportKind::UsbGeneric);
  ASSERT_TRUE(try_build(settings()));
  EXPECT_TRUE(backend->has_dravon());
  EXPECT_FALSE(backend->has_libusb());
  EXPECT_TRUE(backend->set_scanning(true));
  stop();

  // Any error used here other than "not available" has to make set-up fail and come back
  // unchanged.
  usb->libusb_error = BridgeError::UsbLibusbError("Insufficient memory");
  EXPECT_EQ(try_build(settings()), std::unexpected(*usb->libusb_error));
  usb->libusb_error.reset();

  // The HID error stays set for both builds. It matters only when usbhid is asked for, so the
  // second build succeeds.
  usb->hid_error = BridgeError::HidApiErrorString("hid_init failed");
  EXPECT_EQ(try_build(settings(true)), std::unexpected(*usb->hid_error));
  EXPECT_TRUE(try_build(settings(false)));
}

TEST_F(BackendTest, QueuedCommandsAreAllHandledBeforeThePause) {
  build();
  // With no client connected the loop idles at 200 ms; a connected client shortens that to 20 ms.
  EXPECT_EQ(backend->pause(), 200ms);
  send(BackendCommand::ClientConnected{});
  // Nine requests between two connects make eleven commands, all handled in one pass. No sensor is
  // attached, so each of the nine answers is an empty list.
  for (int i = 0; i < 9; ++i) send(BackendCommand::GetInstanceIds{});
  send(BackendCommand::ClientConnected{});
  pass();
  EXPECT_EQ(take_responses(),
            std::vector<BackendResponse>(9, BackendResponse{BackendResponse::SensorInstances{}}));
  EXPECT_EQ(backend->pause(), 20ms);
  // Two disconnects match the two connects above, and the pause returns to 200 ms.
  send(BackendCommand::ClientDisconnected{});
  send(BackendCommand::ClientDisconnected{});
  pass();
  EXPECT_EQ(backend->pause(), 200ms);
  // ConnectSensor is never acted on.
  transport::SensorId ignored;
  // Set so that the identifier can be recognised in the warning below.
  ignored.instance_id = "x";
  send(BackendCommand::ConnectSensor{ignored});
  pass();
  EXPECT_EQ(cap->messages(log::Level::Warn).back(),
            "Backend is ignoring: ConnectSensor(SensorId { instance_id: \"x\", transport: "
            "UsbDravon, product_name: \"\", device_number: 0, serial_number: \"\", vendor_id: 0, "
            "product_id: 0, incomplete: None })");
}

TEST_F(BackendTest, ACommandFloodLeavesEveryPassTimeForTheDeviceThreadsAndTheWatchdog) {
  build();
  const std::string id = attach_ky(ky_serial(12));
  connect_new();
  ASSERT_TRUE(devices.wait_received(id, 1));  // DevicesInfo
  take_responses();
  clock.advance(2000ms);  // the watchdog is due
  // Each reading of the clock takes 1 ms: a pass has time for about 50 commands.
  clock.set_step_on_read(1ms);
  // Far more than one pass can take, so the pass must stop on time with commands still queued.
  for (int i = 0; i < 500; ++i) send(BackendCommand::GetInstanceIds{});
  pass();
  const std::size_t first = take_responses().size();
  // The bounds are wide on purpose: the exact number depends on how often a pass reads the clock.
  EXPECT_GT(first, 10u);
  EXPECT_LT(first, 100u);
  EXPECT_TRUE(backend->commands_left());
  // The probe went out in the same pass, and its answer is taken in the next.
  ASSERT_TRUE(devices.wait_received(id, 2));
  EXPECT_EQ(devices.received(id)[1],
            transport::SensorMessage{transport::SensorMessage::StatusCheck{}});

  // The loop goes on without a pause while commands are left.
  const std::size_t pauses = clock.sleeps().size();
  // Dropping the sending end closes the channel, but the queued commands can still be received, so
  // run has an end to reach after them.
  commands = {};
  const std::expected<void, BridgeError> ended =
      std::unexpected(BridgeError::BackendFailed("receiving on a closed channel"));
  EXPECT_EQ(backend->run(ui, scope), ended);
  // The answers of the first pass and of run add up to all 500, so closing the channel lost none.
  EXPECT_EQ(first + take_responses().size(), 500u);
  // The same number of sleeps as before: run went from pass to pass without pausing.
  EXPECT_EQ(clock.sleeps().size(), pauses);
  EXPECT_TRUE(cap->messages(log::Level::Error).empty());
}

TEST_F(BackendTest, TheLoopEndsOnAClosedCommandChannelOrAnUnsentAnswer) {
  build();
  // Assigning an empty sender closes the command channel. A pass that returns a value ends the
  // loop, and here that value is an error.
  commands = {};
  EXPECT_EQ(backend->run_pass(ui, scope),
            std::optional(std::expected<void, BridgeError>(
                std::unexpected(BridgeError::BackendFailed("receiving on a closed channel")))));
  stop();

  build();
  // Now the answer side is closed. An unsent list of instance ids is logged and ends the loop with
  // a success value, not an error.
  responses = {};
  send(BackendCommand::GetInstanceIds{});
  EXPECT_EQ(backend->run_pass(ui, scope), std::optional(std::expected<void, BridgeError>{}));
  EXPECT_EQ(cap->messages(log::Level::Error).back(),
            "Failed to get a list of sensor instance ids: SendError { .. }");
  stop();

  build();
  responses = {};
  // An unsent driver status also ends the loop, but this time with an error.
  send(BackendCommand::DetectDriverStatus{});
  EXPECT_EQ(backend->run_pass(ui, scope),
            std::optional(std::expected<void, BridgeError>(
                std::unexpected(BridgeError::BackendFailed("sending on a closed channel")))));
}

TEST_F(BackendTest, AnAnsweringDeviceIsProbedEveryTwoSecondsAndKept) {
  build();
  const std::string id = attach_ky(ky_serial(12));
  connect_new();
  ASSERT_TRUE(devices.wait_received(id, 1));  // DevicesInfo
  // Ten rounds cover 20 seconds. Before round n the device has received n messages: DevicesInfo
  // and n - 1 probes.
  for (std::size_t probe = 1; probe <= 10; ++probe) {
    // One millisecond short of two seconds, so this pass must not send a probe; the extra
    // millisecond below makes it due.
    clock.advance(1999ms);
    pass();
    EXPECT_EQ(devices.received(id).size(), probe);  // not due yet
    clock.advance(1ms);
    pass();
    ASSERT_TRUE(devices.wait_received(id, probe + 1));
  }
  EXPECT_EQ(active_ids(), std::vector<std::string>{id});
  EXPECT_TRUE(cap->messages(log::Level::Error).empty());
}

TEST_F(BackendTest, ASilentDeviceIsRestartedAndDroppedInOneWatchdogPass) {
  build();
  // The device receives everything but answers nothing, so it is never heard from after
  // connecting.
  devices.set_responder([](const transport::SensorMessage&) { return std::nullopt; });
  const std::string id = attach_ky(ky_serial(12));
  connect_new();
  clock.advance(2000ms);
  pass();  // StatusCheck, unanswered
  ASSERT_TRUE(devices.wait_received(id, 2));
  // 2000 + 3001 gives the 5001 ms of silence that the error line quotes.
  clock.advance(3001ms);
  pass();

  EXPECT_EQ(cap->messages(log::Level::Error),
            std::vector<std::string>{"Sensor (Id: " + id + ") has not responded for 5001 ms"});
  // The missed answer counts as the first error, and one is already too many, so the same pass
  // also drops the sensor.
  EXPECT_EQ(cap->messages(log::Level::Warn).back(),
            "Sensor (Id: " + id + ") has too many errors 1");
  EXPECT_TRUE(active_ids().empty());
  ASSERT_TRUE(devices.wait_ended(id));
  const auto received = devices.received(id);
  // DevicesInfo, StatusCheck and Restart. The restart is still delivered before the device's
  // thread ends.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[1], transport::SensorMessage{transport::SensorMessage::StatusCheck{}});
  EXPECT_EQ(received[2], transport::SensorMessage{transport::SensorMessage::Restart{}});
  // The drop is also announced on the disconnect channel, by instance id.
  EXPECT_EQ(next_disconnect(), id);
}

TEST_F(BackendTest, StartReportsGoToTheCommandHandlerAndOddAnswersAreWarned) {
  build();
  const auto started_at = clock.now();
  devices.set_responder(
      [&](const transport::SensorMessage& m) -> std::optional<transport::SensorResponse> {
        // Null for messages that are not commands; those fall through to the Ack at the end, as do
        // other commands.
        const auto* command = std::get_if<Command>(&m.value);
        if (command && command->is<Command::StartSampling>())
          return transport::SensorResponse{transport::SensorResponse::StartedAt{1000, started_at}};
        if (command && command->is<Command::StopSampling>())
          return transport::SensorResponse{transport::SensorResponse::Nil{}};
        return transport::SensorResponse{transport::SensorResponse::Ack{}};
      });
  const std::string id = attach_ky(ky_serial(12));
  connect_new();
  // Throws away what connecting produced, so that the later comparison sees only the start report.
  take_responses();
  // One command goes to all sensors and the next to one by its id; with a single sensor attached,
  // both reach the same device.
  send(BackendCommand::ForwardToSensors{Command{Command::StartSampling{}}});
  send(BackendCommand::ForwardToSensor{id, Command{Command::StopSampling{}}});
  pass();
  ASSERT_TRUE(devices.wait_received(id, 3));
  for (int i = 0; i < 3; ++i) pass();  // one answer per pass: Ack, StartedAt, Nil

  StartTime start;
  // The report names the sensor by its serial number, whereas the commands and the warning use the
  // instance id.
  start.sensor_id = ky_serial(12);
  start.sample_period_us = 1000;
  start.start_time = started_at;
  // Exactly one response: neither the Ack nor the Nil is passed on to the command handler.
  EXPECT_EQ(take_responses(),
            std::vector<BackendResponse>{BackendResponse{BackendResponse::SensorStarted{start}}});
  EXPECT_EQ(cap->messages(log::Level::Warn).back(),
            "Unhandled sensor-response message: Nil for sensor: " + tavo::util::debug_text(id));
}

TEST_F(BackendTest, ADeviceThreadThatEndsIsNoticedAndDropped) {
  build();
  const std::string id = attach_ky(ky_serial(12));
  connect_new();
  // The device's thread ends after handling this command, without the back end having dropped the
  // sensor itself.
  send(BackendCommand::ForwardToSensor{id, Command{Command::CloseDevice{ky_serial(12)}}});
  pass();
  ASSERT_TRUE(devices.wait_ended(id));
  EXPECT_EQ(next_disconnect(), id);
  for (int i = 0; i < 3; ++i) pass();  // the Acks of DevicesInfo and CloseDevice, then the end
  // The end is noticed only after the queued answers have been taken, which is why several passes
  // are needed.
  EXPECT_EQ(cap->messages(log::Level::Warn).back(),
            "Sensor handler for " + tavo::util::debug_text(id) +
                " has terminated, with error: Disconnected");
  EXPECT_TRUE(active_ids().empty());
  // The dropped sensor is kept in the removed list under its instance id.
  ASSERT_EQ(backend->removed().size(), 1u);
  EXPECT_EQ(backend->removed()[0].instance_id, id);
}

TEST_F(BackendTest, ClosingTheCommandChannelEndsEverythingWithoutAHang) {
  build();
  const std::string first = attach_ky(ky_serial(12));
  const std::string second = attach_ky(ky_serial(13));
  connect_new();
  ASSERT_EQ(active_ids().size(), 2u);

  // The command handler goes away while the loop pauses.
  int pauses = 0;
  // Runs inside the loop's own pause. On the third one the command channel closes, so the next
  // pass finds it closed.
  clock.set_on_sleep([&](auto) {
    if (++pauses == 3) commands = {};
  });
  // On a thread of its own, so the test can check that both the loop and the joining of the device
  // threads finish within kPatience.
  auto finished = std::async(std::launch::async, [&] {
    auto result = backend->run(ui, scope);
    scope.join_all();
    return result;
  });
  ASSERT_EQ(finished.wait_for(sim::FakeDevices::kPatience), std::future_status::ready);
  const auto result = finished.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), BridgeError::BackendFailed("receiving on a closed channel"));
  // Three pauses and no fourth: the loop ends in the pass right after the channel closes. Each is
  // 200 ms because no client is connected.
  EXPECT_EQ(clock.sleeps(), std::vector<tavo::util::Clock::Duration>(3, 200ms));
  EXPECT_TRUE(active_ids().empty());
  EXPECT_TRUE(devices.wait_ended(first));
  EXPECT_TRUE(devices.wait_ended(second));
  // Both sensors are free for the next back end.
  EXPECT_TRUE(device_lock::is_available(first));
  EXPECT_TRUE(device_lock::is_available(second));
}

TEST_F(BackendTest, ALoopEndedByAnExceptionStillEndsItsDeviceThreads) {
  build();
  const std::string id = attach_ky(ky_serial(12));
  connect_new();
  ASSERT_EQ(active_ids(), std::vector<std::string>{id});
  // The exception starts in the pause, outside any command handling, and so leaves run by
  // unwinding rather than by a returned error.
  clock.set_on_sleep([](auto) { throw std::runtime_error("out of memory, say"); });
  EXPECT_THROW((void)backend->run(ui, scope), std::runtime_error);
  // The sensors are already gone when the exception reaches the caller, so their threads have been
  // told to end.
  EXPECT_TRUE(active_ids().empty());
  // Joining must finish even though run never returned normally.
  auto joined = std::async(std::launch::async, [&] { scope.join_all(); });
  ASSERT_EQ(joined.wait_for(sim::FakeDevices::kPatience), std::future_status::ready);
  EXPECT_TRUE(devices.wait_ended(id));
}

TEST(WholeMs, CountsWholeMillisecondsInThirtyTwoBits) {
  // 5,000,999,999 ns is 5000.999999 ms; the fraction is cut off, not rounded.
  EXPECT_EQ(whole_ms(std::chrono::nanoseconds(5'000'999'999)), 5000u);
  // A negative duration gives zero instead of wrapping to a huge unsigned number.
  EXPECT_EQ(whole_ms(-1ms), 0u);
  // 50 days are 4,320,000,000 ms, more than 2^32 = 4,294,967,296, so the count wraps to
  // 25,032,704.
  EXPECT_EQ(whole_ms(std::chrono::hours(24 * 50)), static_cast<std::uint32_t>(4'320'000'000ull));
}

}  // namespace
}  // namespace tavo::backend
