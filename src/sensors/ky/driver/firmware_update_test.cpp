// Firmware updates of Ky sensors against the simulated sensor and its boot
// loader's flash, on virtual time: the verdict, the upload of each carried
// image, refused packets, and the update spread over the sensor's threads.
#include "sensors/ky/driver/firmware_update.h"

#include <gtest/gtest.h>

#include "sensors/ky/driver/device_types.h"
#include "sensors/ky/driver/sensor_thread.h"
#include "sensors/ky/protocol/carried_firmware.h"
#include "sensors/ky/protocol/fw_version.h"
#include "shared/tavo_settings.h"
#include "sim/ky_harness.h"
#include "transport/device_labels.h"

namespace tavo::sensors::ky::driver {
namespace {

using namespace std::chrono_literals;
using protocol::Command;
using protocol::KySensorError;
using transport::SensorMessage;

// One simulated sensor that may be connected several times (a new sensor
// object after each restart), on a clock that starts at the steady clock's
// now, as the device labels' update times do.
struct UpdateRig {
  // The device labels are process-wide, so a start recorded by one case would make the next case's
  // update look recent and block it. Clearing them here gives every rig a sensor with no update
  // history.
  explicit UpdateRig(sim::KySimConfig config)
      : device(std::make_shared<sim::KySensorSim>(std::move(config))) {
    transport::device_labels::reset_for_tests();
  }

  // Each call makes a new sensor object over the same simulated device, so its flash and its logs
  // of lines and packets carry on from one connection to the next. With `identified` the type is
  // set from the product code, as tests that call the update functions directly need it; without,
  // the sensor keeps the default type until `run` finds out the real one.
  std::unique_ptr<sim::KySharedHarness> connect(bool identified = true) {
    clock.advance(1s);  // past any restart
    auto h =
        std::make_unique<sim::KySharedHarness>(device, 0, clock, device_sync::UsbSofBarrier(clock));
    if (identified) h->sensor.device_type = device_type_for_product(device->config().product_code);
    return h;
  }

  util::ManualClock clock{std::chrono::steady_clock::now()};
  std::shared_ptr<sim::KySensorSim> device;
};

// Stored settings for the test's life: updates on, no automatic update.
struct StoredSettings {
  // Declare it before the rig: it is then destroyed last, and the settings stay in place while the
  // sensors are still being torn down.
  explicit StoredSettings(shared::TavoSettings settings = {}) {
    shared::reset_settings_for_tests();
    EXPECT_TRUE(shared::store_settings(settings));
  }
  ~StoredSettings() { shared::reset_settings_for_tests(); }
};

// The sensor reports 0.9.0, which differs from every carried image used here, so the verdict asks
// for an upload. `upload_version` is what the simulator reports once an image has been written.
sim::KySimConfig boot_loader_sensor(std::string product, std::uint8_t variant,
                                    std::string upload_version) {
  sim::KySimConfig config;
  config.product_code = std::move(product);
  config.mode = sim::KySimMode::BootLoader;
  config.firmware_version = "0.9.0";
  config.hardware_variant = variant;
  config.upload_version = std::move(upload_version);
  return config;
}

// Empties the event queue and keeps the device records in order, dropping every other event. A
// second call returns just what was sent since the first.
std::vector<protocol::DeviceInfo> records(sim::KySharedHarness& h) {
  std::vector<protocol::DeviceInfo> out;
  while (auto event = h.events.try_recv())
    if (const auto* ok = event->ok_event())
      if (const auto* info = std::get_if<protocol::DeviceInfo>(&ok->value)) out.push_back(*info);
  return out;
}

// The count is clamped to the log's length, so asking for two lines when one was received gives
// that one instead of stepping before the start.
std::vector<std::string> last_lines(const sim::KySensorSim& device, std::size_t n) {
  const auto lines = device.received_lines();
  return {lines.end() - static_cast<std::ptrdiff_t>(std::min(n, lines.size())), lines.end()};
}

SensorMessage command(Command::Variant value) { return SensorMessage{Command{std::move(value)}}; }

// Goes through the whole life of an update for four types: upload, finish line, jump, and a second
// connection that must find nothing left to do.
TEST(BootLoaderTest, EachCarriedImageIsUploadedWhole) {
  StoredSettings settings;
  struct Case {
    std::string product;
    wire::FirmwareImage image;
    std::uint8_t variant;
    std::string version;
    std::size_t packets;
    std::string finish;
  };
  // The checksum is right-aligned in ten characters including its 0x. Three of them fill the
  // width, but 0x9874a0d has nine characters and gets one space of padding, hence the two spaces
  // in the last finish line.
  const Case cases[] = {
      {"KY-WOK", wire::FirmwareImage::BioPotential, 1, "1.4.0", 337, "*f 67336 0x8a66c09b\n"},
      {"JQ-ZUL", wire::FirmwareImage::Force500gV2, 3, "2.0.2", 711, "*f 142176 0xd59163df\n"},
      {"JQ-BEW", wire::FirmwareImage::GalvanicSkinResponse, 0, "1.0.0", 637,
       "*f 127256 0x46556579\n"},
      {"JQ-MAF", wire::FirmwareImage::Stimulator, 0, "1.0.2", 953, "*f 190544  0x9874a0d\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    UpdateRig rig(boot_loader_sensor(c.product, c.variant, c.version));
    auto h = rig.connect();
    // A completed upload shows up as this error, because the sensor restarts on the jump and the
    // exchange with it breaks off.
    EXPECT_EQ(update_firmware_if_needed(h->sensor),
              std::unexpected(BridgeError::KySensorRebooting()));

    const auto image = wire::carried_firmware(c.image).value();
    const auto packets = rig.device->received_packets();
    // Asserted before the loop, which uses the received packets' indices to look into the image.
    ASSERT_EQ(packets.size(), c.packets);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const auto& expected = image->packets[i].bytes();
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), packets[i].begin())) << i;
    }
    EXPECT_EQ(last_lines(*rig.device, 2), (std::vector<std::string>{c.finish, "*b\n"}));
    EXPECT_EQ(rig.device->flash().contents().size(), image->total_bytes);

    const auto reported = records(*h);
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_TRUE(reported[0].firmware_updating);
    EXPECT_FALSE(reported[1].firmware_updating);
    const auto id = h->sensor.transport->sensor_id();
    const auto labels =
        transport::device_labels::firmware_update_info(id.product_name, c.product + "-00001");
    // The outer value tells that the lookup worked, the inner one that an update is on record for
    // this sensor. Both must hold before `completed` can be read.
    ASSERT_TRUE(labels && *labels);
    EXPECT_TRUE((*labels)->completed);

    // The sensor comes back running the new application.
    auto after = rig.connect();
    const auto identity = read_device_identity(after->sensor);
    ASSERT_TRUE(identity);
    EXPECT_FALSE(identity->state.boot_loader_running);
    EXPECT_EQ(wire::fw_version_text(identity->info.firmware_version), c.version);
    EXPECT_EQ(check_firmware(after->sensor, identity->info), FirmwareUpdateState::NotRequired);
  }
}

// Wrong case, a trailing space and silence each use up a try just as an explicit refusal does.
// Three in a row end the upload, while two leave the third try to succeed.
TEST(BootLoaderTest, APacketHasThreeTriesAndOnlyOkCounts) {
  StoredSettings settings;
  struct Case {
    std::vector<std::string> refusals;  // "" : no reply at all
    bool uploads;
  };
  const Case cases[] = {
      {{"*ok\n", "*OK \n", ""}, false},
      {{"*NAK\n", "*NAK\n", "*NAK\n"}, false},
      {{"", "*ERR busy\n"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusals.size());
    UpdateRig rig(boot_loader_sensor("KY-WOK", 1, "1.4.0"));
    // The simulator uses up one entry per received packet and accepts packets again when the list
    // is empty.
    rig.device->refuse_next_packets(c.refusals);
    auto h = rig.connect();
    const auto result = update_firmware_if_needed(h->sensor);
    const auto packets = rig.device->received_packets();
    const auto lines = rig.device->received_lines();
    const bool finished = std::any_of(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.starts_with("*f "); });
    if (c.uploads) {
      EXPECT_EQ(result, std::unexpected(BridgeError::KySensorRebooting()));
      // Refused packets are logged too: with two refusals the first packet arrives three times,
      // giving 337 + 2 = 339.
      EXPECT_EQ(packets.size(), 337 + c.refusals.size());
      EXPECT_TRUE(finished);
    } else {
      EXPECT_EQ(result, std::unexpected(BridgeError(KySensorError::FailedUpdate())));
      // The upload gives up on the first packet and never reaches the second, so the log holds
      // three copies of the same bytes.
      ASSERT_EQ(packets.size(), 3u);
      EXPECT_EQ(packets[0], packets[2]);
      // The finish line must not follow a partial upload.
      EXPECT_FALSE(finished);
      const auto reported = records(*h);
      ASSERT_EQ(reported.size(), 2u);
      // The closing record is sent on failure as well; without it clients would go on showing an
      // update in progress.
      EXPECT_FALSE(reported[1].firmware_updating);
    }
  }
}

// Here the jump is answered, so the driver cannot take it for a restart and reads the identity
// again. With 1.4.0 installed the versions agree and a second jump is sent, making two "*b" lines.
// With 1.3.9 the update fails before that, leaving one.
TEST(BootLoaderTest, AJumpThatLeavesTheSensorInItsBootLoaderChecksTheVersionAgain) {
  StoredSettings settings;
  struct Case {
    std::string installed;
    std::optional<BridgeError> error;
  };
  const Case cases[] = {
      {"1.4.0", std::nullopt},
      {"1.3.9", BridgeError(KySensorError::FailedUpdate())},
  };
  for (const auto& c : cases) {
    UpdateRig rig(boot_loader_sensor("KY-WOK", 1, c.installed));
    rig.device->set_reply("*b\n", {"*OK\n"});  // answers, but stays in its boot loader
    auto h = rig.connect();
    const auto result = update_firmware_if_needed(h->sensor);
    if (c.error)
      EXPECT_EQ(result, std::unexpected(*c.error));
    else
      EXPECT_TRUE(result);
    const auto lines = rig.device->received_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "*b\n"), c.error ? 1 : 2) << c.installed;
  }
}

TEST(BootLoaderTest, VerdictByVariantAndVersion) {
  StoredSettings settings;
  struct Case {
    std::uint8_t variant;
    protocol::FWVersion version;
    FirmwareUpdateState verdict;
  };
  // The first five rows compare against the carried 1.4.0, whose next two numbers are 4 and 0. The
  // fifth row differs in the fourth number alone, 2 against 4, and that is enough for an update.
  // The last row has an old version too, but the wrong variant decides first.
  const Case cases[] = {
      {1, {1, 4, 0, 4, 0, std::nullopt}, FirmwareUpdateState::NotRequired},
      {1, {1, 4, 0, 4, 0, "another pack time"}, FirmwareUpdateState::NotRequired},
      {1, {1, 3, 0, 4, 0, std::nullopt}, FirmwareUpdateState::Application},
      {1, {2, 0, 0, 4, 0, std::nullopt}, FirmwareUpdateState::Application},  // downgraded
      {1, {1, 4, 0, 2, 0, std::nullopt}, FirmwareUpdateState::Application},
      {3, {1, 3, 0, 4, 0, std::nullopt}, FirmwareUpdateState::NoneAvailable},
  };
  // The verdict follows the record passed in, not the version the simulator would report, so one
  // sensor serves all the rows.
  UpdateRig rig(boot_loader_sensor("KY-WOK", 1, ""));
  auto h = rig.connect();
  for (const auto& c : cases) {
    protocol::KySensorInfo info;
    info.hardware_variant = c.variant;
    info.firmware_version = c.version;
    EXPECT_EQ(check_firmware(h->sensor, info), c.verdict) << wire::fw_version_text(c.version);
  }
  auto unknown = rig.connect(false);  // the default type carries no image
  EXPECT_EQ(check_firmware(unknown->sensor, {}), FirmwareUpdateState::NoneAvailable);
}

// An update outlives the sensor object, since each restart ends its thread. What carries over is
// the device's own mode and flash, modelled here by three connections to one rig.
TEST(BootLoaderTest, TheUpdateSpansThreeSensorThreads) {
  StoredSettings settings;
  sim::KySimConfig config;
  config.product_code = "KY-WOK";
  config.firmware_version = "1.3.0";
  config.upload_version = "1.4.0";
  UpdateRig rig(config);

  // First thread: the sensor asks for consent, then goes into its boot loader.
  auto first = rig.connect(false);
  // Commands are queued beforehand because `run` blocks this thread until the sensor is closed or
  // restarts.
  first->messages.send(command(Command::UpdateFirmware{}));
  EXPECT_TRUE(run(first->sensor));
  const auto asked = records(*first);
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(asked.front().firmware_update_required);
  EXPECT_EQ(last_lines(*rig.device, 1), std::vector<std::string>{">dev/jumptobootloader\n"});

  // Second thread: the boot loader takes the image and starts the application.
  auto second = rig.connect(false);
  // No consent is sent this time: a sensor found in its boot loader is updated at once. The
  // restart after the upload counts as a normal end of the run, so the result is success.
  EXPECT_TRUE(run(second->sensor));
  EXPECT_EQ(rig.device->received_packets().size(), 337u);
  EXPECT_EQ(last_lines(*rig.device, 2),
            (std::vector<std::string>{"*f 67336 0x8a66c09b\n", "*b\n"}));
  const auto updating = records(*second);
  ASSERT_EQ(updating.size(), 2u);
  EXPECT_TRUE(updating[0].firmware_updating);
  EXPECT_FALSE(updating[1].firmware_updating);

  // Third thread: the new application needs nothing more.
  auto third = rig.connect(false);
  third->messages.send(command(Command::DevicesInfo{}));
  third->messages.send(command(Command::CloseDevices{}));
  EXPECT_TRUE(run(third->sensor));
  const auto after = records(*third);
  ASSERT_FALSE(after.empty());
  // The last record is checked, as it reflects the state after identification and the version
  // check.
  EXPECT_FALSE(after.back().firmware_update_required);
  ASSERT_TRUE(after.back().kysensor_info);
  EXPECT_EQ(wire::fw_version_text(after.back().kysensor_info->firmware_version), "1.4.0");
  // The packet log spans all three connections, so an unchanged 337 shows that the third sent
  // none.
  EXPECT_EQ(rig.device->received_packets().size(), 337u);
}

// The first two cases start in the application with 1.3.0 and turn on whether the jump is allowed.
// The other two start in the boot loader, where the time since the last recorded start decides.
TEST(BootLoaderTest, ConsentAndBlockPaths) {
  struct Case {
    std::string name;
    bool auto_update;
    bool consent;
    std::optional<util::Clock::Duration> since_last_update;  // on a sensor in its boot loader
    bool jumps;
    std::size_t packets;
  };
  const Case cases[] = {
      {"automatic", true, false, std::nullopt, true, 0},
      {"refused", false, false, std::nullopt, false, 0},
      {"blocked", false, false, 0s, false, 0},
      {"settled", false, false, 11s, false, 337},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shared::TavoSettings stored;
    stored.auto_fw_update = c.auto_update;
    StoredSettings settings(stored);
    sim::KySimConfig config = boot_loader_sensor("KY-WOK", 1, "1.4.0");
    if (!c.since_last_update) {
      config.mode = sim::KySimMode::Application;
      config.firmware_version = "1.3.0";
    }
    UpdateRig rig(config);
    if (c.since_last_update) {
      // Recorded under the name and serial number the simulated sensor reports; under others the
      // driver would find no earlier update and nothing would be blocked.
      ASSERT_TRUE(transport::device_labels::firmware_update_started("KY-WOK", "KY-WOK-00001"));
      // For 0 s this sets the clock back one second, which `connect` makes up again. The recorded
      // start comes from the real clock, slightly after the rig's, so 11 s measures a little less
      // and truncates to 10, which no longer blocks; 10 s could truncate to 9.
      rig.clock.advance(*c.since_last_update - 1s);  // connect() moves on by a second
    }
    auto h = rig.connect(false);
    // Without a jump the run would wait for commands forever, so a close is queued. The automatic
    // case ends by its own restart.
    if (!c.auto_update) h->messages.send(command(Command::CloseDevices{}));
    EXPECT_TRUE(run(h->sensor));
    const auto lines = rig.device->received_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ">dev/jumptobootloader\n"), c.jumps ? 1 : 0);
    EXPECT_EQ(rig.device->received_packets().size(), c.packets);
    // An empty optional never equals a value, so the "blocked" case alone enters here.
    if (c.since_last_update == 0s) {
      const auto reported = records(*h);
      ASSERT_FALSE(reported.empty());
      EXPECT_EQ(reported.back().error,
                "Firmware update blocked. Please wait 10 seconds, then replug your sensor.");
    }
  }
}

}  // namespace
}  // namespace tavo::sensors::ky::driver
