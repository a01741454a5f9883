/*
 * Runs the context against a simulated platform whose interfaces each test attaches by path. Most
 * tests scan, connect to a listed id and call the handler on the test thread, so everything the
 * device thread does is over when that call returns. The Ky family's runner writes what it saw
 * into a record that the tests read afterwards, and errors are checked through captured log lines.
 * Locks live in a folder of this process and the label table is shared by the process, so the
 * fixture sets up and clears both around each test.
 */
#include "transport/dravon/dravon_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "device_lock/device_lock.h"
#include "sim/lock_pipe_client.h"
#include "sim/scripted_bulk_model.h"
#include "sim/sim_dravon_platform.h"
#include "transport/device_labels.h"
#include "transport/dravon/dravon_text.h"
#include "util/log.h"

namespace tavo::transport::dravon::context {
namespace {

using protocol::BridgeError;
using Bytes = std::vector<std::uint8_t>;

const std::string kClass(kInterfaceClass);
const std::string kXhci = "PCIROOT(0)#PCI(1400)#USBROOT(0)";

std::filesystem::path lock_folder() {
  // The process id in the name keeps test processes running side by side from seeing each other's
  // locks.
  return std::filesystem::temp_directory_path() /
         ("tavo-dravon-context-test-" + std::to_string(::getpid()));
}

// What the Ky family's runner saw and did.
struct KyRecord {
  // Stays empty when the runner was never called, which is how a test proves that no device was
  // made.
  std::optional<SensorId> identity;
  std::optional<std::uint8_t> usb_root_hub;
  bool ran = false;
  bool lock_held_while_running = false;
  std::optional<std::string> pipe_answer;
};

class DravonContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The label table outlives a test, so numbers from an earlier one would otherwise remain.
    device_labels::reset_for_tests();
    device_lock::set_lock_folder_for_tests(lock_folder());
  }
  void TearDown() override {
    device_lock::set_lock_folder_for_tests(std::nullopt);
    std::error_code ignored;
    // The overload with an error code does not throw, so a folder that was never created does no
    // harm.
    std::filesystem::remove_all(lock_folder(), ignored);
    device_labels::reset_for_tests();
  }

  // `serial` is what the simulated device is built with. It is separate from the lower-case serial
  // in the path it is attached under, which is all that a scan reads.
  std::shared_ptr<sim::SimUsbDevice> sensor(std::u16string serial = u"KY-WOK-00012") {
    return std::make_shared<sim::SimUsbDevice>(std::make_shared<sim::ScriptedBulkModel>(serial),
                                               clock);
  }
  std::vector<std::string> scanned_ids() {
    auto ids = context.scan();
    EXPECT_TRUE(ids);
    std::vector<std::string> out;
    // A failed expectation does not stop the test, so a failed scan is read as an empty list here.
    for (const auto& id : ids.value_or(std::vector<SensorId>{})) out.push_back(id.instance_id);
    return out;
  }
  // Calls the handler on this thread and returns when the run is over. The other ends of the three
  // channels are locals, so they stay open for the whole run.
  static void run(DeviceHandler& handler) {
    auto [message_tx, message_rx] = tavo::util::make_channel<SensorMessage>();
    auto [response_tx, response_rx] = tavo::util::make_channel<SensorResponse>();
    auto [event_tx, event_rx] = tavo::util::make_channel<protocol::ClientEvent>();
    handler(std::move(message_rx), std::move(response_tx), std::move(event_tx));
  }

  // A family claiming Ky's serial prefixes, its runner recording into `ky`.
  SensorFamily ky_family() {
    // Only "ky-" serials get a device number at the scan; the other two prefixes leave it
    // unassigned.
    return SensorFamily{
        .name = "Ky",
        .claim = {.transport = TransportKind::UsbDravon,
                  .serial_prefixes = {{.prefix = "zrn-"},
                                      {.prefix = "ky-", .numbered_at_scan = true},
                                      {.prefix = "jq-"}}},
        .product_name = [](std::string_view serial) { return std::string(serial.substr(0, 6)); },
        .runner = [this](OpenedDevice device) -> std::expected<DeviceRun, BridgeError> {
          // Recorded when the device is made, while `ran` is set only once the run starts, so a
          // test can tell the two stages apart.
          ky.identity = device.transport->sensor_id();
          ky.usb_root_hub = device.usb_root_hub;
          // The returned run owns the transport, so the transport closes when the run is
          // destroyed, before the device thread gives the lock back.
          return [this, transport = std::move(
                            device.transport)]() mutable -> std::expected<void, BridgeError> {
            const std::string id = transport->sensor_id().instance_id;
            ky.ran = true;
            ky.lock_held_while_running = !device_lock::is_available(id);
            // The pipe is asked from inside the run because the device thread removes it soon
            // afterwards.
            if (auto client = sim::LockPipeClient::connect(id))
              ky.pipe_answer = client->request_lock();
            return ky_result;
          };
        },
    };
  }

  log::ScopedCapture cap;
  tavo::util::ManualClock clock;
  std::shared_ptr<sim::SimDravonPlatform> platform = std::make_shared<sim::SimDravonPlatform>();
  KyRecord ky;
  // Holds success by default. It is read when the run ends, so a test can set a failure any time
  // before that.
  std::expected<void, BridgeError> ky_result;
  // Comes last because it is built from the platform and the clock, and its family's runner writes
  // to the members above. It is also the first to be destroyed.
  DravonContext context{platform, device_sync::UsbSofBarrier(clock), {ky_family()}};
};

TEST_F(DravonContextTest, NamesSensorsFromTheirInterfacePaths) {
  struct Case {
    std::string third_part;
    std::optional<std::string> product;  // none: left out
    std::string serial;
    bool numbered;
  };
  const std::vector<Case> cases = {
      {"zrn-ky-wok-00012", "ZRN-KY", "ZRN-KY-WOK-00012", false},
      {"ky-wok-00012", "KY-WOK", "KY-WOK-00012", true},
      {"jq-stim-00003", "JQ-STIM", "JQ-STIM-00003", false},
      {"ky-", "KY-", "KY-", true},
      {"usb-abc", std::nullopt, "", false},
      {"zrn", std::nullopt, "", false},
      {"KY-WOK-00012", std::nullopt, "", false},  // paths are lower case
      {"&1-4", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.third_part);
    // All of them hang on the same root hub text, which plays no part in naming.
    platform->attach_path("\\\\?\\usb#vid_2d3c&pid_0001#" + c.third_part + "#" + kClass, sensor(),
                          std::vector{kXhci + "#USB(1)"});
  }
  platform->attach_path("\\\\?\\usb#vid_2d3c&pid_0001", sensor(), std::nullopt);  // two parts

  auto ids = context.scan();
  ASSERT_TRUE(ids);
  // Walks the result alongside the cases and moves on only for claimed ones, so it also checks
  // that the scan keeps the order of attachment.
  std::size_t next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.third_part);
    if (!c.product) continue;
    ASSERT_LT(next, ids->size());
    const SensorId& id = (*ids)[next++];
    // The path keeps its terminating NUL, so the instance id ends in one too.
    EXPECT_EQ(id.instance_id,
              "\\\\?\\usb#vid_2d3c&pid_0001#" + c.third_part + "#" + kClass + std::string(1, '\0'));
    EXPECT_EQ(id.transport, TransportKind::UsbDravon);
    EXPECT_EQ(id.product_name, *c.product);
    EXPECT_EQ(id.serial_number, c.serial);
    // A number shows only for the "ky-" cases, including the bare "ky-", since "zrn-" and "jq-"
    // are not numbered at the scan.
    EXPECT_EQ(id.device_number != SensorId::kUnassignedDeviceNumber, c.numbered);
    EXPECT_EQ(id.vendor_id, 0x2d3c);
    EXPECT_EQ(id.product_id, 1);
    EXPECT_TRUE(id.awaiting_identity());
  }
  // No unclaimed path slipped in behind the expected ones.
  EXPECT_EQ(next, ids->size());
  EXPECT_EQ(context.devices().size(), ids->size());
}

TEST_F(DravonContextTest, RootHubTexts) {
  using Paths = std::vector<std::string>;
  EXPECT_EQ(root_hub_text(Paths{"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)"}),
            "PCIROOT(0)#PCI(1400)#USBROOT(0)");
  EXPECT_EQ(root_hub_text(Paths{"ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS03)"}),
            "ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)");
  // USBROOT is looked for before RHUB, in every path in turn.
  EXPECT_EQ(root_hub_text(Paths{"ACPI(_SB_)#ACPI(RHUB)#USBROOT(0)#USB(1)"}),
            "ACPI(_SB_)#ACPI(RHUB)#USBROOT(0)");
  // The first path holds neither marker, since "#USB(" is not "#USBROOT(", so the walk goes on to
  // the second.
  EXPECT_EQ(root_hub_text(Paths{"PCIROOT(0)#PCI(1400)#USB(3)", "ACPI(_SB_)#ACPI(RHUB)#ACPI(HS03)"}),
            "ACPI(_SB_)#ACPI(RHUB)");
  EXPECT_EQ(root_hub_text(Paths{"PCIROOT(0)#PCI(1400)#USB(3)"}), std::nullopt);
  EXPECT_EQ(root_hub_text(Paths{"X#USBROOT(0"}), std::nullopt);                // no closing bracket
  EXPECT_EQ(root_hub_text(Paths{"", "PCIROOT(0)#USBROOT(0)"}), std::nullopt);  // the walk ends
}

TEST_F(DravonContextTest, RootHubsKeepTheirIndexForTheLifeOfTheContext) {
  // The first two sensors sit on different ports, one of them a level deeper, but their paths
  // agree up to the root hub, so both get index 0.
  platform->attach("ky-a-1", sensor(), std::vector{kXhci + "#USB(1)"});
  platform->attach("ky-a-2", sensor(), std::vector{kXhci + "#USB(2)#USB(4)"});
  // Another controller, "PCI(0D00)", makes a second text and so index 1.
  const auto second_path = platform->attach(
      "ky-a-3", sensor(), std::vector<std::string>{"PCIROOT(0)#PCI(0D00)#USBROOT(0)#USB(1)"});
  // Without location paths, or with paths that hold no root hub marker as in the next one, the
  // index is 255.
  platform->attach("ky-a-4", sensor(), std::nullopt);
  platform->attach("ky-a-5", sensor(), std::vector<std::string>{"PCIROOT(0)#PCI(1400)#USB(3)"});
  ASSERT_EQ(scanned_ids().size(), 5u);
  auto hubs = [&] {
    std::vector<int> out;
    for (const auto& d : context.devices()) out.push_back(d.usb_root_hub);
    return out;
  };
  EXPECT_EQ(hubs(), (std::vector<int>{0, 0, 1, 255, 255}));

  // This takes away the only sensor on hub 1, and the scan after it runs without that hub.
  platform->detach(second_path);
  ASSERT_EQ(scanned_ids().size(), 4u);
  platform->attach("ky-b-9", sensor(),
                   std::vector<std::string>{"PCIROOT(0)#PCI(0D00)#USBROOT(0)#USB(2)"});
  ASSERT_EQ(scanned_ids().size(), 5u);
  // The new sensor on the second controller gets index 1 again, because that hub kept its place
  // while it was empty. It stands last because it was attached last.
  EXPECT_EQ(hubs(), (std::vector<int>{0, 0, 255, 255, 1}));
  EXPECT_EQ(context.root_hubs().size(), 2u);
}

TEST_F(DravonContextTest, ScanningOffFindsNothingButKeepsTheDevices) {
  platform->attach("ky-wok-00012", sensor());
  ASSERT_EQ(scanned_ids().size(), 1u);
  // A disabled scan returns before it clears the list, so the entry from the scan above survives.
  context.enabled = false;
  EXPECT_TRUE(scanned_ids().empty());
  EXPECT_EQ(cap->messages(log::Level::Info).back(), "Dravon USB backend not currently enabled");
  EXPECT_EQ(context.devices().size(), 1u);
}

TEST_F(DravonContextTest, ListingFailuresAndUnreadableInterfaces) {
  // The unreadable interface is attached first, to show that the one after it is still found.
  platform->attach_unreadable(BridgeError::UsbAllocLayoutError());
  platform->attach("ky-wok-00012", sensor());
  EXPECT_EQ(scanned_ids().size(), 1u);
  EXPECT_EQ(cap->messages(log::Level::Error),
            std::vector<std::string>{"Error getting device path: 'UsbAllocLayoutError'"});

  // A failure of the listing itself ends the scan, and its error is passed on unchanged.
  platform->fail_listing(BridgeError::Win("The handle is invalid. (0x00000006)"));
  EXPECT_EQ(context.scan().error(), BridgeError::Win("The handle is invalid. (0x00000006)"));
}

TEST_F(DravonContextTest, ASensorThatRanIsForgottenForOneScan) {
  platform->attach("ky-wok-00012", sensor(), std::vector{kXhci + "#USB(1)"});
  // The id is copied, since the scan's result is a temporary that is gone after this statement.
  const SensorId listed = context.scan()->at(0);

  auto handler = context.connect(listed);
  ASSERT_TRUE(handler);
  run(*handler);
  ASSERT_TRUE(ky.ran);
  EXPECT_TRUE(ky.lock_held_while_running);
  // The client asks for the lock that the device thread holds, so the answer is no.
  EXPECT_EQ(ky.pipe_answer, "false");
  EXPECT_EQ(ky.usb_root_hub, 0);
  ASSERT_TRUE(ky.identity);
  EXPECT_EQ(ky.identity->serial_number, "KY-WOK-00012");
  EXPECT_EQ(ky.identity->incomplete, nullptr);  // the driver completed it when it opened
  // Free again, because the device thread's lock ended with the handler call.
  EXPECT_TRUE(device_lock::is_available(listed.instance_id));

  // The scan after the thread's end still lists it but forgets its entry...
  EXPECT_EQ(scanned_ids(), std::vector<std::string>{listed.instance_id});
  // The scan reported the sensor from the driver's list, but the forget queue then removed the
  // entry that connecting looks for.
  EXPECT_EQ(context.connect(listed).error(), BridgeError::NotFound());
  // The entry is gone, so the name "Ky" in this line comes from claiming the path anew.
  EXPECT_EQ(cap->messages(log::Level::Error).back(),
            "USB Dravon-based sensor not found KySensor(" + listed.instance_id + ")");
  // ...and the one after that has it again.
  EXPECT_EQ(scanned_ids().size(), 1u);
  EXPECT_TRUE(context.connect(listed));
}

TEST_F(DravonContextTest, ARunThatFailsIsLoggedAndStillCleansUp) {
  platform->attach("ky-wok-00012", sensor());
  const SensorId listed = context.scan()->at(0);
  // Set before the run, which returns this value as its result.
  ky_result = std::unexpected(BridgeError::KySensorRebooting());
  auto handler = context.connect(listed);
  ASSERT_TRUE(handler);
  run(*handler);
  EXPECT_EQ(
      cap->messages(log::Level::Error).back(),
      "KySensor (" + listed.instance_id + ") thread terminated with result: KySensorRebooting");
  EXPECT_TRUE(device_lock::is_available(listed.instance_id));
  // The pipe is removed after a failed run too.
  EXPECT_TRUE(sim::LockPipeClient::gone(listed.instance_id));
}

TEST_F(DravonContextTest, ASensorHeldByAnotherOwnerIsNotRun) {
  auto device = sensor();
  platform->attach("ky-wok-00012", device);
  const SensorId listed = context.scan()->at(0);
  // A second lock object in this process plays the other owner. It stays in scope to the end of
  // the test, so the lock is held throughout.
  auto other = device_lock::create(listed.instance_id);
  ASSERT_TRUE(other);
  ASSERT_TRUE(device_lock::try_acquire(*other));

  // Connecting succeeds although the lock is taken, because the lock is only tried when the
  // handler runs.
  auto handler = context.connect(listed);
  ASSERT_TRUE(handler);
  run(*handler);
  // Never made: a made sensor that is dropped closes itself, talking to a
  // device that the other owner drives.
  EXPECT_FALSE(ky.identity);
  EXPECT_FALSE(ky.ran);
  EXPECT_EQ(cap->messages(log::Level::Error).back(),
            "Failed to lock device for KySensor(" + listed.instance_id +
                "): UnknownOrOther(\"Failed to acquire device lock\")");
  EXPECT_EQ(device->open_handles(), 0u);  // the sensor and its transport are gone
  // Not forgotten: it never ran.
  context.scan();
  // The entry is still there after a new scan because the refused thread returned before it sent
  // anything to the forget queue.
  EXPECT_TRUE(context.connect(listed));
}

TEST_F(DravonContextTest, ConnectRefusals) {
  auto device = sensor();
  platform->attach("ky-wok-00012", device);
  const SensorId listed = context.scan()->at(0);

  SensorId hid = listed;
  // Only the transport differs from a listed id, so the refusal comes from the transport check and
  // not from the lookup.
  hid.transport = TransportKind::UsbHidApi;
  EXPECT_EQ(context.connect(hid).error(), BridgeError::InvalidSensorBackend());
  EXPECT_EQ(cap->messages(log::Level::Error).back(),
            "Incorrect sensor id for Dravon USB backend KySensor(" + listed.instance_id + ")");

  // The device descriptor announces 18 bytes but only these two are present, so opening the listed
  // sensor fails and the error reaches the caller of connect.
  device->override_descriptor(1, 0, Bytes{18, 1});
  EXPECT_EQ(context.connect(listed).error(), BridgeError::Win("13"));
  // The failed open left the listed id provisional.
  EXPECT_TRUE(listed.awaiting_identity());
}

TEST_F(DravonContextTest, EachFamilyRunsTheSensorsItClaims) {
  std::vector<std::string> ran_by_other;
  SensorFamily other{
      .name = "Jq",
      .claim = {.transport = TransportKind::UsbDravon, .serial_prefixes = {{.prefix = "jq-"}}},
      .product_name = [](std::string_view) { return std::string("JQ-STIM"); },
      .runner = [&](OpenedDevice device) -> std::expected<DeviceRun, BridgeError> {
        ran_by_other.push_back(device.transport->sensor_id().serial_number);
        return [] {
          // The run fails on purpose, which leaves a log line that shows which family ran the
          // sensor.
          return std::expected<void, BridgeError>(std::unexpected(BridgeError::NotFound()));
        };
      },
  };
  // Both families claim "jq-", and the first in the list wins, so the order here gives that sensor
  // to `other`.
  DravonContext both{platform, device_sync::UsbSofBarrier(clock), {other, ky_family()}};
  platform->attach("jq-stim-00003", sensor(u"JQ-STIM-00003"));
  platform->attach("ky-wok-00012", sensor());
  auto listed = both.scan();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);

  for (const SensorId& id : *listed) {
    auto handler = both.connect(id);
    ASSERT_TRUE(handler);
    run(*handler);
  }
  EXPECT_EQ(ran_by_other, std::vector<std::string>{"JQ-STIM-00003"});
  ASSERT_TRUE(ky.ran);
  EXPECT_EQ(ky.identity->serial_number, "KY-WOK-00012");
  // Just one error line: the Ky run succeeded and logged none.
  EXPECT_EQ(cap->messages(log::Level::Error),
            std::vector<std::string>{"JqSensor (" + (*listed)[0].instance_id +
                                     ") thread terminated with result: NotFound"});

  // A family of another transport claims nothing here.
  other.claim.transport = TransportKind::UsbHidApi;
  // The filter leaves no family for this transport, so the two sensors that are still attached go
  // unclaimed.
  DravonContext none{platform, device_sync::UsbSofBarrier(clock),
                     families_on(std::vector<SensorFamily>{other}, TransportKind::UsbDravon)};
  EXPECT_EQ(none.scan()->size(), 0u);
}

}  // namespace
}  // namespace tavo::transport::dravon::context
