/*
 * Tests UsbHidContext against a simulated hidapi, with no hardware or real threads. A test plugs
 * records into the fake api, lists them, and may connect one and call its handler directly on the
 * test thread. The family's runner forwards to a function that each test sets, so a test decides
 * how the driver starts and ends. Results are judged by the returned ids and errors and by the
 * captured log lines.
 */
#include "transport/hid/usbhid_context.h"

#include <gtest/gtest.h>

#include "sim/fake_hid_api.h"
#include "sim/scripted_hid_model.h"
#include "util/log.h"

namespace tavo::transport::usbhid {
namespace {

using namespace std::chrono_literals;
using protocol::BridgeError;
using Bytes = std::vector<std::uint8_t>;

// Members are built in the order written, and `context` comes last because it takes the api, the
// family and the clock. The capture comes first, so it is in place before the others are built and
// outlives them.
class UsbHidContextTest : public ::testing::Test {
 protected:
  std::shared_ptr<sim::SimHidDevice> plug(hid::HidDeviceRecord record) {
    return api->plug(std::move(record), model, clock);
  }
  std::vector<std::string> instance_ids() {
    auto sensors = context.get_sensors();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // method returns one. value_or then keeps the loop harmless after a failure.
    EXPECT_TRUE(sensors);
    std::vector<std::string> ids;
    for (const auto& id : sensors.value_or(std::vector<SensorId>{})) ids.push_back(id.instance_id);
    return ids;
  }
  // Runs `handler` as a device thread would, with fresh channels.
  static void run(DeviceHandler& handler) {
    // The handler runs to its end inside this call. The far ends of the channels stay open until
    // then, though nothing here sends or receives on them.
    auto [message_tx, message_rx] = tavo::util::make_channel<SensorMessage>();
    auto [response_tx, response_rx] = tavo::util::make_channel<SensorResponse>();
    auto [event_tx, event_rx] = tavo::util::make_channel<protocol::ClientEvent>();
    handler(std::move(message_rx), std::move(response_tx), std::move(event_tx));
  }

  log::ScopedCapture cap;
  tavo::util::ManualClock clock;
  std::shared_ptr<sim::FakeHidApi> api = std::make_shared<sim::FakeHidApi>();
  std::shared_ptr<sim::ScriptedHidModel> model = std::make_shared<sim::ScriptedHidModel>();
  // The runner of the test's family: it sees only the transport.
  std::function<std::expected<DeviceRun, BridgeError>(std::unique_ptr<SensorTransport>)>
      start_godirect;
  // The claim names only the transport, so it takes each HID record these tests plug, whatever its
  // ids. The runner captures `this` and looks up `start_godirect` when it runs, so a test can set
  // that function after `context` has copied the family.
  SensorFamily godirect{
      .name = "GoDirect",
      .claim = {.transport = TransportKind::UsbHidApi},
      .product_name = {},
      .runner = [this](OpenedDevice device) { return start_godirect(std::move(device.transport)); },
  };
  UsbHidContext context{api, {godirect}, clock};
};

// Covers two interfaces of one product, a device on another bus and a device without a path, and
// checks the placeholders of a first identity. The ids are plugged in hex and read back in
// decimal: 0x08f7 is 8 * 256 + 247 = 2295, and 0x0010 is 16.
TEST_F(UsbHidContextTest, ListsEveryHidDeviceWithItsDecimalInstanceId) {
  plug(sim::hid_record("/dev/hidraw3", 0x08f7, 0x0010, "0J1000T1", 0));
  plug(sim::hid_record("/dev/hidraw4", 0x08f7, 0x0010, "0J1000T1", 1));
  // No serial number and interface -1: the id then reads "if=-1" and the serial number becomes
  // "unknown".
  auto bluetooth = sim::hid_record("/dev/hidraw5", 0x08f7, 0x0011, std::nullopt, -1);
  bluetooth.bus_type = hid::HidBusType::Bluetooth;
  plug(bluetooth);
  // An empty path gives no text, so this id ends in "path=GDX".
  plug(sim::hid_record("", 0x08f7, 0x0012, "GDX-PATHLESS", 0));

  auto sensors = context.get_sensors();
  ASSERT_TRUE(sensors);
  ASSERT_EQ(sensors->size(), 4u);
  EXPECT_EQ((*sensors)[0].instance_id, "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw3");
  EXPECT_EQ((*sensors)[1].instance_id, "usbhid:if=1:vid=2295:pid=16:path=/dev/hidraw4");
  EXPECT_EQ((*sensors)[2].instance_id, "usbhid:if=-1:vid=2295:pid=17:path=/dev/hidraw5");
  EXPECT_EQ((*sensors)[3].instance_id, "usbhid:if=0:vid=2295:pid=18:path=GDX");
  const SensorId& first = (*sensors)[0];
  EXPECT_EQ(first.transport, TransportKind::UsbHidApi);
  EXPECT_EQ(first.product_name, "unknown");
  EXPECT_EQ(first.device_number, SensorId::kUnassignedDeviceNumber);
  EXPECT_EQ(first.serial_number, "0J1000T1");
  EXPECT_EQ(first.vendor_id, 0x08f7);
  EXPECT_TRUE(first.awaiting_identity());
  EXPECT_EQ((*sensors)[2].serial_number, "unknown");

  const auto warnings = cap->messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 2u);  // the Bluetooth device, the path that is no text
  EXPECT_TRUE(warnings[0].starts_with(
      "HID unsupported bus-type ('Bluetooth') for device: HidDeviceInfo { path: \"/dev/hidraw5\", "
      "vendor_id: 2295, product_id: 17,"));
  EXPECT_EQ(cap->messages(log::Level::Info).size(), 4u);  // "New HID sensor: ..." each

  // A second listing adds nothing and logs no new sensor.
  EXPECT_EQ(instance_ids().size(), 4u);
  EXPECT_EQ(cap->messages(log::Level::Info).size(), 4u);
}

// The instance id depends only on the record and so comes back unchanged; a new `incomplete`
// pointer is what tells the second identity from the first.
TEST_F(UsbHidContextTest, AnUnpluggedDeviceComesBackWithAFreshIdentity) {
  plug(sim::hid_record("/dev/hidraw3", 2295, 16, "A", 0));
  plug(sim::hid_record("/dev/hidraw4", 2295, 16, "B", 0));
  const auto before = *context.get_sensors();
  api->unplug("/dev/hidraw3");
  // This listing is needed between unplug and plug: it is the one that misses the path and drops
  // the entry. Without it the old entry would survive the replugging.
  EXPECT_EQ(instance_ids(), std::vector<std::string>{before[1].instance_id});
  plug(sim::hid_record("/dev/hidraw3", 2295, 16, "A", 0));
  const auto after = *context.get_sensors();
  ASSERT_EQ(after.size(), 2u);
  // The returning device is appended, so it now stands behind /dev/hidraw4.
  EXPECT_EQ(after[1].instance_id, before[0].instance_id);
  EXPECT_NE(after[1].incomplete, before[0].incomplete);
  EXPECT_TRUE(after[1].awaiting_identity());
}

// Searching off stops additions but not removals: hidraw4 stays out until searching is on again,
// while hidraw3 disappears as soon as it is unplugged.
TEST_F(UsbHidContextTest, InactiveListingsKeepWhatIsListedAndAddNothing) {
  plug(sim::hid_record("/dev/hidraw3", 2295, 16, "A", 0));
  EXPECT_EQ(instance_ids().size(), 1u);
  context.set_active(false);
  plug(sim::hid_record("/dev/hidraw4", 2295, 16, "B", 0));
  EXPECT_EQ(instance_ids(),
            std::vector<std::string>{"usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw3"});
  api->unplug("/dev/hidraw3");
  EXPECT_TRUE(instance_ids().empty());
  context.set_active(true);
  EXPECT_EQ(instance_ids(),
            std::vector<std::string>{"usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw4"});
  const auto infos = cap->messages(log::Level::Info);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "No longer searching for new HID API sensors"),
            infos.end());
  EXPECT_NE(std::find(infos.begin(), infos.end(), "HID API backend for sensors is now active"),
            infos.end());
}

TEST_F(UsbHidContextTest, AFailedEnumerationIsAHidApiError) {
  // The text from the api has to reach the caller unchanged inside the error.
  api->fail_enumeration("Couldn't create udev context");
  EXPECT_EQ(context.get_sensors().error(),
            BridgeError::HidApiErrorString("Couldn't create udev context"));
}

// The handler runs the GoDirect driver's start and run on the opened device:
// here a stand-in that asks the device for its name over real reports and
// completes the identity, which the next listing shows.
TEST_F(UsbHidContextTest, TheDeviceHandlerDrivesTheDeviceAndCompletesItsIdentity) {
  // The request arrives as a whole report: number 0, then the payload length, then the payload,
  // here the single byte 0x55.
  model->set_responder([](std::span<const std::uint8_t> report) {
    EXPECT_EQ(report[0], 0);  // report number
    EXPECT_EQ(report[1], 1);  // payload length
    // The 8 is the length of the whole reply, two leading bytes and six letters. The handle's read
    // takes it as the packet length and stops once it has that many bytes.
    return std::vector<Bytes>{Bytes{0x20, 8, 'G', 'D', 'X', '-', 'H', 'D'}};
  });
  plug(sim::hid_record("/dev/hidraw3", 2295, 16, "0J1000T1", 0));
  const SensorId listed = context.get_sensors()->at(0);
  bool ran = false;
  start_godirect =
      [&](std::unique_ptr<SensorTransport> transport) -> std::expected<DeviceRun, BridgeError> {
    // The count covers the whole padded report that is sent, not the one payload byte.
    EXPECT_EQ(transport->write(Bytes{0x55}), 65u);
    auto reply = transport->read(std::nullopt);
    EXPECT_TRUE(reply);
    SensorId complete = transport->sensor_id();
    // Skips the two leading bytes, which leaves "GDX-HD".
    complete.product_name = std::string(reply->begin() + 2, reply->end());
    complete.device_number = 1;
    // An id without a completion counts as complete; update_sensor_info returns an error if the
    // identity is still awaited after the merge.
    complete.incomplete.reset();
    EXPECT_TRUE(transport->update_sensor_info(complete));
    // The run owns the transport, so the device stays open after the start function returns and
    // until the run is destroyed.
    return DeviceRun(
        [&ran, t = std::move(transport)]() mutable -> std::expected<void, BridgeError> {
          ran = true;
          return {};
        });
  };

  auto handler = context.connect(listed);
  ASSERT_TRUE(handler);
  // The first 32 characters reach just into the printed record: 28 for "Connecting GoDirect
  // sensor: " and 4 for "HidD".
  EXPECT_EQ(cap->messages(log::Level::Info).back().substr(0, 32),
            "Connecting GoDirect sensor: HidD");
  run(*handler);
  EXPECT_TRUE(ran);
  EXPECT_EQ(cap->messages(log::Level::Info).back(),
            "GoDirect (usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw3) sensor thread terminated");
  // The handle worked on its own copy of the id, yet the listing shows the new name: get_sensors
  // picks up the completed identity when it refreshes the entry.
  const SensorId relisted = context.get_sensors()->at(0);
  EXPECT_EQ(relisted.product_name, "GDX-HD");
  EXPECT_EQ(relisted.device_number, 1u);
  EXPECT_EQ(relisted.incomplete, nullptr);
}

// Separates the two ways a device thread can fail. A failed start leaves "Connecting" as the last
// Info line, while a failed run still ends with the "terminated" line.
TEST_F(UsbHidContextTest, DeviceThreadEndingsAreLogged) {
  plug(sim::hid_record("/dev/hidraw3", 2295, 16, "0J1000T1", 0));
  const SensorId listed = context.get_sensors()->at(0);
  const std::string id = listed.instance_id;

  start_godirect = [](std::unique_ptr<SensorTransport>) -> std::expected<DeviceRun, BridgeError> {
    return std::unexpected(BridgeError::SensorReadTimeout(250ms));
  };
  auto failing_start = context.connect(listed);
  ASSERT_TRUE(failing_start);
  run(*failing_start);
  EXPECT_EQ(cap->messages(log::Level::Error),
            std::vector<std::string>{"Failed to start GoDirect (" + id +
                                     ") sensor: SensorReadTimeout(Some(250ms))"});
  EXPECT_TRUE(cap->messages(log::Level::Info).back().starts_with("Connecting GoDirect sensor"));

  // Cleared so that the exact comparison of Error lines below sees only the second run.
  cap->clear();
  start_godirect = [](std::unique_ptr<SensorTransport>) -> std::expected<DeviceRun, BridgeError> {
    return DeviceRun([]() -> std::expected<void, BridgeError> {
      return std::unexpected(BridgeError::SensorHasDisconnected("gone"));
    });
  };
  // The same id connects again, because connecting and failing do not remove the entry from the
  // list.
  auto failing_run = context.connect(listed);
  ASSERT_TRUE(failing_run);
  run(*failing_run);
  EXPECT_EQ(cap->messages(log::Level::Error),
            std::vector<std::string>{
                "GoDirect (" + id + ") sensor failed with error: SensorHasDisconnected(\"gone\")"});
  EXPECT_EQ(cap->messages(log::Level::Info).back(),
            "GoDirect (" + id + ") sensor thread terminated");
}

TEST_F(UsbHidContextTest, ConnectRefusesWhatItCannotOpen) {
  plug(sim::hid_record("/dev/hidraw3", 2295, 16, "0J1000T1", 0));
  const SensorId listed = context.get_sensors()->at(0);

  // Only the transport differs and the instance id is still listed, which shows that the transport
  // is checked before the lookup.
  SensorId dravon = listed;
  dravon.transport = TransportKind::UsbDravon;
  EXPECT_EQ(context.connect(dravon).error(), BridgeError::InvalidSensorBackend());
  EXPECT_EQ(cap->messages(log::Level::Error).back(),
            "Incorrect sensor id " + listed.instance_id + " for USB HID backend");

  // Here the transport is right, but no listing holds this instance id.
  SensorId unknown = listed;
  unknown.instance_id = "usbhid:if=0:vid=1:pid=2:path=/dev/hidraw9";
  EXPECT_EQ(context.connect(unknown).error(),
            BridgeError::SensorHasDisconnected(unknown.instance_id));

  // The device is listed, so connect gets as far as opening it. The same text has to appear in the
  // error and in the log.
  api->fail_open("hid_open_path: Permission denied");
  const std::string text = "USB HID 'open_device()' GoDirect (" + listed.instance_id +
                           ") failed: hid_open_path: Permission denied";
  EXPECT_EQ(context.connect(listed).error(), BridgeError::UnknownOrOther(text));
  EXPECT_EQ(cap->messages(log::Level::Error).back(), text);
}

TEST_F(UsbHidContextTest, APathlessDeviceIsOpenedByItsIdentifiers) {
  plug(sim::hid_record("", 2295, 18, "GDX-PATHLESS", 0));
  const SensorId listed = context.get_sensors()->at(0);
  start_godirect = [](std::unique_ptr<SensorTransport>) -> std::expected<DeviceRun, BridgeError> {
    return std::unexpected(BridgeError::NotFound());
  };
  // The handler is dropped without being run; the open counted below comes from connect itself.
  EXPECT_TRUE(context.connect(listed));
  EXPECT_EQ(api->opens(), 1u);
}

// Uses a context of its own with two families to show that a device is run by the family that
// claims it, and that a device no family claims is not listed.
TEST_F(UsbHidContextTest, EachFamilyRunsTheDevicesItClaims) {
  std::vector<std::string> ran_by;
  auto family = [&](std::string name, std::optional<std::uint16_t> vendor,
                    std::optional<std::uint16_t> product) {
    return SensorFamily{
        .name = name,
        .claim = {.transport = TransportKind::UsbHidApi,
                  .vendor_id = vendor,
                  .product_id = product},
        .product_name = {},
        .runner = [&ran_by, name](OpenedDevice) -> std::expected<DeviceRun, BridgeError> {
          ran_by.push_back(name);
          // Failing the start is enough here: the name is already noted, and the log line below
          // shows which family was used.
          return std::unexpected(BridgeError::NotFound());
        },
    };
  };
  // Probe asks for one exact vendor and product, GoDirect for a vendor with any product. So 0x1234
  // with product 0x0003 matches neither.
  UsbHidContext claimed{
      api, {family("Probe", 0x1234, 0x0002), family("GoDirect", 0x08f7, {})}, clock};
  plug(sim::hid_record("/dev/hidraw3", 0x08f7, 0x0010, "0J1000T1", 0));
  plug(sim::hid_record("/dev/hidraw4", 0x1234, 0x0002, "P-1", 0));
  plug(sim::hid_record("/dev/hidraw5", 0x1234, 0x0003, "P-2", 0));  // claimed by none

  auto listed = claimed.get_sensors();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  for (const SensorId& id : *listed) {
    auto handler = claimed.connect(id);
    ASSERT_TRUE(handler);
    run(*handler);
  }
  // Runs follow the listing, which follows the order of plugging, not the order of the families.
  EXPECT_EQ(ran_by, (std::vector<std::string>{"GoDirect", "Probe"}));
  EXPECT_EQ(cap->messages(log::Level::Error).back(),
            "Failed to start Probe (" + (*listed)[1].instance_id + ") sensor: NotFound");
}

}  // namespace
}  // namespace tavo::transport::usbhid
