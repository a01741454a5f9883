// Discovery bookkeeping, connection by serial number and the messaging of the
// device threads.
#include "bridge/backend_test_fixture.h"

namespace tavo::backend {
namespace {

using namespace std::chrono_literals;
using protocol::BridgeError;
using protocol::Command;
using tavo::util::debug_text;

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Compares whole messages by value, so the command's payload counts too: a CloseDevice for another
// serial number is no match.
bool received_command(const std::vector<transport::SensorMessage>& messages,
                      const Command& command) {
  return std::find(messages.begin(), messages.end(), transport::SensorMessage{command}) !=
         messages.end();
}

TEST_F(BackendTest, AnUnpluggedSensorIsRetiredAndAReplugGoesThroughTheForgetQueue) {
  build();
  std::u16string path;
  const std::string id = attach_ky(ky_serial(12), &path);
  connect_new();
  connect_new();  // the scan after the connection keeps it listed
  ASSERT_EQ(active_ids(), std::vector<std::string>{id});

  // Once the path is gone, the next scan no longer lists the sensor, and that absence retires it:
  // the record goes at once, while the device thread is sent a CloseDevice with the sensor's own
  // serial number and ends by itself.
  usb->dravon->detach(path);
  connect_new();
  EXPECT_TRUE(active_ids().empty());
  EXPECT_TRUE(contains(cap->messages(log::Level::Info), "Removing sensor: " + debug_text(id)));
  ASSERT_TRUE(devices.wait_ended(id));
  EXPECT_TRUE(received_command(devices.received(id), Command{Command::CloseDevice{ky_serial(12)}}));
  EXPECT_EQ(next_disconnect(), id);

  // Back again: the first scan still forgets the ended sensor, the next one connects it.
  attach_ky(ky_serial(12));
  cap->clear();
  // The ended thread left its identifier on the forget queue. This scan still returns the sensor
  // but strikes it from the entries that connecting searches, hence NotFound. The identifier is
  // used up by that, so the following scan keeps the entry.
  connect_new();
  EXPECT_TRUE(active_ids().empty());
  EXPECT_EQ(cap->messages(log::Level::Error),
            (std::vector<std::string>{
                "USB Dravon-based sensor not found KySensor(" + id + ")",
                "Failed to create handler for: " + debug_text(id) + ", error: NotFound"}));
  connect_new();
  EXPECT_EQ(active_ids(), std::vector<std::string>{id});
  // The NotFound attempt fails before the driver is opened, so only the two successful connections
  // count.
  EXPECT_EQ(usb->dravon->opens(), 2u);
}

TEST_F(BackendTest, ASensorBackUnderANewInstanceIdentifierIsRetiredThenConnectedAnew) {
  build(settings(/*use_usbhid=*/true));
  std::size_t identities = 1;
  // `identities` is captured by reference, so raising it later changes what the hook waits for
  // without installing it again.
  clock.set_on_sleep([&](auto) { devices.wait_identified(identities); });
  const std::string old_id = plug_hid("/dev/hidraw3", "GDX-0003");
  connect_new();
  connect_new();
  ASSERT_EQ(active_ids(), std::vector<std::string>{old_id});

  usb->hid->unplug("/dev/hidraw3");
  // The serial number stays the same but the path differs, which gives a new instance identifier.
  // The old record must go first: one pass empties the list and the next one connects the
  // newcomer.
  const std::string new_id = plug_hid("/dev/hidraw4", "GDX-0003");
  connect_new();
  EXPECT_TRUE(active_ids().empty());
  ASSERT_TRUE(devices.wait_ended(old_id));
  // Raised just before the pass that connects the new instance, since only then does a second
  // sensor come to be identified.
  identities = 2;
  connect_new();
  EXPECT_EQ(active_ids(), std::vector<std::string>{new_id});
}

TEST_F(BackendTest, TheSameSensorOnTwoTransportsIsConnectedOnce) {
  build(settings(/*use_usbhid=*/true));
  clock.set_on_sleep([&](auto) { devices.wait_identified(1); });
  const std::string ky = attach_ky(ky_serial(12));
  connect_new();
  ASSERT_EQ(active_ids(), std::vector<std::string>{ky});

  const std::string hid = plug_hid("/dev/hidraw5", ky_serial(12));
  // Repeating the scan with the clock moved on a second each time shows that the twin stays out on
  // later scans too, not just on the first one that sees it.
  for (int second = 0; second < 6; ++second) {
    connect_new();
    EXPECT_EQ(active_ids(), std::vector<std::string>{ky});
    clock.advance(1s);
  }
  EXPECT_EQ(usb->hid->opens(), 0u);
  ASSERT_FALSE(backend->waiting().empty());
  // The twin is held in the waiting list under its own instance identifier rather than being
  // dropped.
  EXPECT_EQ(backend->waiting().back().sensor_id.instance_id, hid);
}

// Neither sensor is active when the scan starts, so the match has to be made against a sensor
// connected earlier in the same pass, not against one from a previous scan.
TEST_F(BackendTest, TheSameSensorOnTwoTransportsInOneScanIsConnectedOnce) {
  build(settings(/*use_usbhid=*/true));
  clock.set_on_sleep([&](auto) { devices.wait_identified(1); });
  const std::string hid = plug_hid("/dev/hidraw5", ky_serial(12));
  attach_ky(ky_serial(12));
  for (int second = 0; second < 6; ++second) {
    connect_new();
    EXPECT_EQ(active_ids(), std::vector<std::string>{hid});  // listed first
    clock.advance(1s);
  }
  EXPECT_EQ(usb->hid->opens(), 1u);
  EXPECT_EQ(usb->dravon->opens(), 0u);
}

TEST_F(BackendTest, ABroadcastStopsAtTheFirstEndedDeviceThread) {
  build();
  const std::string first = attach_ky(ky_serial(1));
  const std::string second = attach_ky(ky_serial(2));
  const std::string third = attach_ky(ky_serial(3));
  connect_new();
  ASSERT_EQ(active_ids(), (std::vector<std::string>{first, second, third}));
  // Ends the middle thread while its record stays in the list, so the broadcast meets a closed
  // channel after `first` and before `third`.
  send(BackendCommand::ForwardToSensor{second, Command{Command::CloseDevice{ky_serial(2)}}});
  pass();
  ASSERT_TRUE(devices.wait_ended(second));
  // Takes the thread's own notice off the queue; the next notice for `second` can then only come
  // from the failed broadcast.
  ASSERT_EQ(next_disconnect(), second);

  const Command stop{Command::StopSampling{}};
  send(BackendCommand::ForwardToSensors{stop});
  pass();
  EXPECT_TRUE(contains(cap->messages(log::Level::Warn),
                       "Received: 'sending on a closed channel', id: " + second));
  EXPECT_EQ(cap->messages(log::Level::Error).back(),
            "Can not forward command: StopSampling to sensors, failure: SensorHasDisconnected(" +
                debug_text(second) + ")");
  EXPECT_EQ(next_disconnect(), second);
  // Its list requests (merged while one waits), then the stop.
  ASSERT_TRUE(devices.wait_received(first, transport::SensorMessage{stop}));
  EXPECT_EQ(devices.received(first).back(), transport::SensorMessage{stop});
  // Sending follows the list order first, second, third, and gives up at `second`, so `third` gets
  // no stop.
  EXPECT_FALSE(received_command(devices.received(third), stop));
}

TEST_F(BackendTest, AFailedForwardTidiesUpTheDisconnection) {
  build();
  const std::string id = attach_ky(ky_serial(12));
  connect_new();
  // Clears the events of the connection, so that the comparison below sees only what the
  // disconnection produces.
  take_events();
  send(BackendCommand::ForwardToSensor{id, Command{Command::CloseDevice{ky_serial(12)}}});
  pass();
  ASSERT_EQ(next_disconnect(), id);

  // The thread has ended but its record remains, so this send fails, and the failure itself must
  // remove the record, log the disconnection and announce the new list.
  send(BackendCommand::ForwardToSensor{id, Command{Command::ZeroInputs{ky_serial(12)}}});
  pass();
  EXPECT_EQ(cap->messages(log::Level::Error).back(),
            "Can not forward command: ZeroInputs { serial_number: \"" + ky_serial(12) +
                "\" } to: " + id + ", failure: SensorHasDisconnected(" + debug_text(id) + ")");
  const auto info = cap->messages(log::Level::Info);
  EXPECT_TRUE(contains(info, "Processing disconnection event (id: " + id + ")"));
  EXPECT_TRUE(contains(info, "DISCONNECT: " + debug_text(id)));
  EXPECT_TRUE(active_ids().empty());
  // A default DevicesInfo holds no sensors, which is the right list once the only one is gone.
  EXPECT_EQ(take_events(), std::vector<protocol::ClientEvent>{
                               protocol::ClientEvent::ok(protocol::OkEvent::DevicesInfo{})});

  // Forwarding to an instance that has no device thread does nothing.
  cap->clear();
  // An unknown identifier counts as success: the result is true and nothing is logged.
  EXPECT_TRUE(backend->forward_to(
      "nobody", transport::SensorMessage{transport::SensorMessage::StatusCheck{}}));
  EXPECT_TRUE(cap->records().empty());
}

// The device lists among `events`, each as its instance identifiers.
std::vector<std::vector<std::string>> device_lists(
    const std::vector<protocol::ClientEvent>& events) {
  // An empty device list still adds an entry, so the size of the result is the number of lists
  // sent.
  std::vector<std::vector<std::string>> lists;
  for (const auto& e : events)
    if (const auto* ok = std::get_if<protocol::OkEvent>(&e.value))
      if (const auto* list = std::get_if<protocol::OkEvent::DevicesInfo>(&ok->value))
        lists.push_back(list->device_instance_id);
  return lists;
}

TEST_F(BackendTest, AnEndedDeviceThreadDoesNotFeedTheDeviceListLoop) {
  build();
  const std::string id = attach_ky(ky_serial(12));
  connect_new();
  take_events();
  // A client closes the devices and then asks for the list 2,000 times.
  send(BackendCommand::ForwardToSensors{Command{Command::CloseDevices{}}});
  pass();
  ASSERT_TRUE(devices.wait_ended(id));
  // All requests are queued before the single pass, which must answer them with one list, not
  // 2,000.
  for (int i = 0; i < 2000; ++i) send(BackendCommand::GetDevicesInfo{});
  pass();
  // The braces make one list without sensors, not an empty set of lists.
  EXPECT_EQ(device_lists(take_events()), std::vector<std::vector<std::string>>{{}});
  EXPECT_TRUE(active_ids().empty());
  // The command handler asks for the list at every disconnect notice: only
  // the device thread's own notice comes.
  ASSERT_EQ(next_disconnect(), id);
  for (int round = 0; round < 3; ++round) {
    // Plays the command handler's part. If answering a list request raised a notice itself, each
    // round would feed the next and the queue would never run dry.
    for (const auto& notice : take_disconnects()) {
      (void)notice;
      send(BackendCommand::GetDevicesInfo{});
    }
    send(BackendCommand::GetDevicesInfo{});
    pass();
  }
  // Three empty lists, one for each pass.
  EXPECT_EQ(device_lists(take_events()), std::vector<std::vector<std::string>>(3));
  EXPECT_TRUE(take_disconnects().empty());
}

TEST_F(BackendTest, AClosedMessageChannelIsAnnouncedOnceAndItsRecordDroppedAtOnce) {
  build();
  const std::string first = attach_ky(ky_serial(1));
  const std::string second = attach_ky(ky_serial(2));
  const std::string third = attach_ky(ky_serial(3));
  connect_new();
  send(BackendCommand::ForwardToSensor{second, Command{Command::CloseDevice{ky_serial(2)}}});
  pass();
  ASSERT_TRUE(devices.wait_ended(second));
  ASSERT_EQ(next_disconnect(), second);
  take_events();

  const Command stop{Command::StopSampling{}};
  send(BackendCommand::ForwardToSensors{stop});
  // The first stop fails at `second` and drops its record, so this one runs over `first` and
  // `third` only and reaches both.
  send(BackendCommand::ForwardToSensors{stop});
  send(BackendCommand::GetDevicesInfo{});
  pass();
  // The thread's own notice was taken above, so this one comes from the first failed send; the
  // second stop and the list request add none.
  EXPECT_EQ(take_disconnects(), std::vector<std::string>{second});
  EXPECT_EQ(active_ids(), (std::vector<std::string>{first, third}));
  EXPECT_EQ(device_lists(take_events()), (std::vector<std::vector<std::string>>{{first, third}}));
  ASSERT_TRUE(devices.wait_received(third, 3));  // DevicesInfo, StopSampling, DevicesInfo
  const auto received = devices.received(third);
  // `third` gets only the second stop, because the first broadcast ended before reaching it.
  EXPECT_EQ(std::count(received.begin(), received.end(), transport::SensorMessage{stop}), 1);
}

TEST_F(BackendTest, ConnectBySerialMatchesTheInstanceIdentifier) {
  build();
  const std::string id = attach_ky(ky_serial(12));
  // The command's value is compared with the whole instance identifier, so a bare serial number
  // connects nothing, even though the sensor is plugged in.
  send(BackendCommand::ConnectBySerial{ky_serial(12)});
  pass();
  EXPECT_TRUE(active_ids().empty());
  send(BackendCommand::ConnectBySerial{id});
  pass();
  EXPECT_EQ(active_ids(), std::vector<std::string>{id});
}

}  // namespace
}  // namespace tavo::backend
