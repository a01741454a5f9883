/*
 * Checks a sensor's initial state, its device records, its error bookkeeping and its view of
 * recent firmware updates. The harness supplies a simulated device, a clock moved by hand and the
 * receiving ends of the queues; the tests set sensor fields directly, call one operation and read
 * what reached the event queue. Stored settings and device labels outlive a single sensor, so
 * tests that depend on their contents reset them before building one.
 */
#include "sensors/ky/driver/ky_sensor.h"

#include <gtest/gtest.h>

#include "protocol/client_event.h"
#include "sensors/ky/driver/device_types.h"
#include "shared/tavo_settings.h"
#include "sim/ky_harness.h"
#include "transport/device_labels.h"
#include "util/log.h"

namespace tavo::sensors::ky::driver {
namespace {

using namespace std::chrono_literals;
using protocol::KySensorError;

TEST(KySensorTest, ANewSensorHasTheInitialValues) {
  // Construction takes firmware_update_required from the stored settings, so these have to be back
  // at their defaults before the harness builds the sensor.
  shared::reset_settings_for_tests();
  sim::KyHarness h(sim::KySensorSim::make("JQ-MAF", "JQ-MAF-00077"), 3);
  const KySensor& s = h.sensor;
  EXPECT_EQ(s.label(), "JQ-MAF-00077");
  EXPECT_EQ(s.line_reader.unread(), 0u);
  EXPECT_TRUE(s.data_lines.empty() && s.responses.empty());
  EXPECT_EQ(s.device_type->included_firmware(), IncludedFirmware::no_image());
  EXPECT_FALSE(s.device_type->starts_at_sof());
  EXPECT_EQ(s.sensor_info, protocol::KySensorInfo{});
  // Each optional is tested for presence, not for its value: a sample period of 0 would already
  // count as set.
  EXPECT_FALSE(s.ky_sync || s.error || s.sample_period_us || s.sampling_start ||
               s.sof_start_frame || s.restart_issued);
  EXPECT_TRUE(s.running);
  EXPECT_FALSE(s.firmware_updating);
  EXPECT_FALSE(s.firmware_update_required);
  EXPECT_EQ(s.error_count, 0u);
  EXPECT_EQ(s.usb_root_hub, 3);
  // Nothing was sent and the device was not touched.
  EXPECT_TRUE(h.device->received_lines().empty());
  EXPECT_EQ(h.events.size(), 0u);
  EXPECT_EQ(h.responses.size(), 0u);
}

TEST(KySensorTest, FirmwareUpdateRequiredStartsFromStoredTestSettings) {
  for (const bool test_fw_updates : {false, true}) {
    shared::reset_settings_for_tests();
    shared::TavoSettings settings;
    settings.test_fw_updates = test_fw_updates;
    // The settings must be stored before the harness exists, because the flag is taken over when
    // the sensor is built.
    ASSERT_TRUE(shared::store_settings(settings));
    sim::KyHarness h;
    EXPECT_EQ(h.sensor.firmware_update_required, test_fw_updates);
  }
  // Leaves the defaults behind for the tests that run later in this process.
  shared::reset_settings_for_tests();
}

TEST(KySensorTest, TheDeviceRecordDescribesTheSensor) {
  sim::KyHarness h(sim::KySensorSim::make("KY-MEV", "ZRN-KY-MEV-01234"), 2);
  h.sensor.sample_period_us = 1000;
  // The record carries no start instant: the mere presence of sampling_start turns into `sampling
  // = true`.
  h.sensor.sampling_start = h.clock.now();
  h.sensor.firmware_updating = true;
  // A version other than the default shows that the record takes the sensor's own info and not an
  // empty one.
  h.sensor.sensor_info.firmware_version.maj = 1;
  ASSERT_TRUE(h.sensor.send_device_info());
  const auto records = h.device_records();
  ASSERT_EQ(records.size(), 1u);
  const protocol::DeviceInfo expected{
      .device_instance_id = "USB\\VID_2D3C&PID_0001\\ZRN-KY-MEV-01234",
      .serial_number = "ZRN-KY-MEV-01234",
      .device_name = "KY-MEV",
      .device_number = 1,
      .sampling = true,
      .sample_period_us = 1000,
      .error = std::nullopt,
      .firmware_updating = true,
      .firmware_update_required = false,
      .usb_root_hub = 2,
      .kysensor_info = h.sensor.sensor_info,
      .godirect_modes = std::nullopt,
  };
  EXPECT_EQ(records[0], expected);
  std::string json;
  records[0].write_json(json);
  EXPECT_NE(json.find(R"("usb_root_hub":2)"), std::string::npos);
  // An absent mode list is left out of the JSON altogether, not written as null.
  EXPECT_EQ(json.find("godirect_modes"), std::string::npos);
}

TEST(KySensorTest, RecordedErrorsReachTheNextRecordOnce) {
  log::ScopedCapture capture;
  sim::KyHarness h;
  ASSERT_TRUE(h.sensor.record_error(KySensorError::NoBytes()));
  ASSERT_TRUE(h.sensor.record_error(BridgeError::SensorDataParseIntError("invalid digit")));
  ASSERT_TRUE(h.sensor.send_device_info());
  const auto records = h.device_records();
  // Each recorded error sends a record of its own and is cleared by it, so the third, plain record
  // has none. Clearing the text does not touch error_count, which stays at 2.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].error, "KySensorDeviceError(NoBytes)");
  EXPECT_EQ(records[1].error, R"(SensorDataParseIntError("invalid digit"))");
  EXPECT_EQ(records[2].error, std::nullopt);
  EXPECT_EQ(h.sensor.error_count, 2u);
  EXPECT_EQ(
      capture->messages(log::Level::Error),
      (std::vector<std::string>{
          "KySensor (KY-WOK-00012) Inquiry Error KySensorDeviceError(NoBytes)",
          R"(KySensor (KY-WOK-00012) Inquiry Error SensorDataParseIntError("invalid digit"))"}));
}

TEST(KySensorTest, AnUndeliverableRecordKeepsTheError) {
  log::ScopedCapture capture;
  sim::KyHarness h;
  // Replacing the receiving end closes the queue, so the following sends fail.
  h.events = {};  // the event pump is gone
  EXPECT_EQ(h.sensor.record_error(KySensorError::Timeout()),
            std::unexpected(BridgeError::WebsocketError()));
  EXPECT_EQ(h.sensor.error, "KySensorDeviceError(Timeout)");
  // The second attempt fails too and keeps the text for a later record. The count stays at 1,
  // since sending a record is not an error recorded.
  EXPECT_EQ(h.sensor.send_device_info(), std::unexpected(BridgeError::WebsocketError()));
  EXPECT_EQ(h.sensor.error, "KySensorDeviceError(Timeout)");
  EXPECT_EQ(h.sensor.error_count, 1u);
}

TEST(KySensorTest, FirmwareUpdatedStatusLooksBackTenSeconds) {
  transport::device_labels::reset_for_tests();
  const auto started = transport::device_labels::firmware_update_started("KY-WOK", "KY-WOK-00012");
  ASSERT_TRUE(started);
  const struct {
    util::Clock::Duration since_start;
    // The age is cut to whole seconds before the comparison: 9999 ms counts as 9 and is still
    // recent, 10 s is not.
    bool recent;
  } cases[] = {{0s, true}, {9s, true}, {9999ms, true}, {10s, false}, {60s, false}};
  for (const auto& c : cases) {
    sim::KyHarness h;
    // The clock is moved by the difference to the labelled start, whatever time the fresh harness
    // begins with.
    h.clock.advance(started->started + c.since_start - h.clock.now());
    EXPECT_EQ(h.sensor.firmware_updated_status(), c.recent) << c.since_start.count();
  }
  // With the labels emptied there is no update on record, which must read as not recent.
  transport::device_labels::reset_for_tests();
  sim::KyHarness never_updated;
  EXPECT_FALSE(never_updated.sensor.firmware_updated_status());
}

TEST(KySensorTest, UnreadableDeviceLabelsCountAsARecentUpdate) {
  log::ScopedCapture capture;
  transport::device_labels::reset_for_tests();
  // From here the table cannot be read. The status must then be true, so that a failed lookup is
  // not mistaken for a sensor without an update.
  transport::device_labels::table().mark_broken_for_tests();
  sim::KyHarness h;
  EXPECT_TRUE(h.sensor.firmware_updated_status());
  transport::device_labels::reset_for_tests();
  EXPECT_EQ(capture->messages(log::Level::Error).back(),
            "KySensor (KY-WOK-00012) failed to get firmware updated status: "
            "UnknownOrOther(\"Device-labels data has been corrupted: Poisoned(..)\")");
}

}  // namespace
}  // namespace tavo::sensors::ky::driver
