// The Ky firmware image set of tavo_core, linked here as tavo_core links it.
// Built without the maker's image files it carries no image: a sensor with
// other firmware, in its application or in its boot loader, is neither offered
// an update nor sent one, and the start says so once.
#include <gtest/gtest.h>

#include "sensors/ky/driver/device_types.h"
#include "sensors/ky/driver/firmware_update.h"
#include "sensors/ky/protocol/carried_firmware.h"
#include "sensors/ky/protocol/carried_image_files.h"
#include "sim/ky_harness.h"
#include "transport/device_labels.h"
#include "util/log.h"

namespace tavo::sensors::ky::driver {
namespace {

// Both builds loop over this list, so an image that is not listed here has its contents checked by
// neither of them.
constexpr wire::FirmwareImage kImages[] = {
    wire::FirmwareImage::BioPotential, wire::FirmwareImage::Force500gV2,
    wire::FirmwareImage::GalvanicSkinResponse, wire::FirmwareImage::Stimulator};

#ifndef TAVO_KY_MAKER_IMAGES

TEST(TavoCoreImages, WithoutTheMakersFilesNoImageIsCarried) {
  EXPECT_FALSE(wire::carries_firmware_images());
  for (const auto image : kImages) {
    SCOPED_TRACE(wire::firmware_image_file(image));
    EXPECT_TRUE(wire::carried_image_file(image).empty());
    // A missing image is a success that holds a null pointer, not an error. The ASSERT has to come
    // first, because dereferencing the result is only valid once it is known to hold a value.
    const auto firmware = wire::carried_firmware(image);
    ASSERT_TRUE(firmware);
    EXPECT_EQ(*firmware, nullptr);
  }
}

TEST(TavoCoreImages, TheStartSaysOnceThatNoImageIsCarried) {
  // The capture must be in place before the call below, since it has to be there when the warning
  // is logged.
  log::ScopedCapture capture;
  wire::log_carried_firmware();
  const auto warnings = capture->messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("No Ky firmware images are built in"), std::string::npos);
}

TEST(TavoCoreImages, NoSensorIsOfferedOrSentAnUpdate) {
  struct Case {
    std::string product;
    sim::KySimMode mode;
    std::string firmware;
    std::uint8_t variant;
  };
  const Case cases[] = {
      {"KY-WOK", sim::KySimMode::Application, "1.3.0", 1},
      {"KY-WOK", sim::KySimMode::BootLoader, "0.9.0", 1},
      {"JQ-ZUL", sim::KySimMode::BootLoader, "0.0.0", 3},
      {"JQ-MAF", sim::KySimMode::Application, "0.9.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product + " " + c.firmware);
    // Labels live outside the harness that each case builds, so they are reset here to keep one
    // case from affecting the next.
    transport::device_labels::reset_for_tests();
    sim::KySimConfig config;
    config.product_code = c.product;
    config.mode = c.mode;
    config.firmware_version = c.firmware;
    config.hardware_variant = c.variant;
    config.upload_version = "9.9.9";
    auto device = std::make_shared<sim::KySensorSim>(config);
    util::ManualClock clock;
    sim::KySharedHarness h(device, 0, clock, device_sync::UsbSofBarrier(clock));
    // Set from the product of the case before the identity read and the firmware check, which both
    // take this sensor.
    h.sensor.device_type = device_type_for_product(c.product);

    const auto identity = read_device_identity(h.sensor);
    ASSERT_TRUE(identity);
    EXPECT_EQ(check_firmware(h.sensor, identity->info), FirmwareUpdateState::NoneAvailable);
    // True here goes with no update having been sent, as the two packet and line checks below
    // confirm, so the result must not be read as "an update took place".
    EXPECT_TRUE(update_firmware_if_needed(h.sensor));
    EXPECT_TRUE(device->received_packets().empty());
    for (const auto& line : device->received_lines()) {
      EXPECT_NE(line, ">dev/jumptobootloader\n");
      // Searching backwards from position 0 can only match at position 0, so this is a starts-with
      // test: the result is 0 exactly when the line begins with "*f ".
      EXPECT_NE(line.rfind("*f ", 0), 0u) << line;
    }
  }
}

#else

TEST(TavoCoreImages, TheMakersImagesPassTheirChecks) {
  EXPECT_TRUE(wire::carries_firmware_images());
  for (const auto image : kImages) {
    SCOPED_TRACE(wire::firmware_image_file(image));
    const auto firmware = wire::carried_firmware(image);
    ASSERT_TRUE(firmware);
    ASSERT_NE(*firmware, nullptr);
    // Compares the checksum kept beside the header with the one the header declares, so a body
    // that does not belong to its header fails here.
    EXPECT_EQ((*firmware)->crc32, (*firmware)->header.fw_crc);
  }
}

#endif

}  // namespace
}  // namespace tavo::sensors::ky::driver
