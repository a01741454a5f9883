// Sensor choice, periods, start and stop against the simulated device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sensors/godirect/driver/gd_device.h"
#include "sensors/godirect/protocol/command_packet.h"
#include "sim/godirect_testbed.h"
#include "util/log.h"

namespace tavo::sensors::godirect::driver {
namespace {

using protocol::BridgeError;
using protocol::GoDirectDeviceError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sensors 0, 1 and 2; enabled together, 0 and 1 allow 1000 to 100000 us.
sim::GoDirectProfile three_sensors() {
  // The ranges overlap without being equal, so a test can tell which sensor supplied each bound.
  sim::GoDirectProfile p;
  p.order_code = "GDX-TEST";
  p.description = "Test Device";
  const auto sensor = [](std::uint8_t n, std::uint32_t min, std::uint64_t max, std::uint32_t typ) {
    sim::GoDirectSensorProfile s;
    s.number = n;
    s.description = "Sensor " + std::to_string(n);
    s.unit = "u";
    s.max = 1;
    s.min_period_us = min;
    s.max_period_us = max;
    s.typ_period_us = typ;
    return s;
  };
  // Sensor 2 has a maximum of 4000000000 us, above the driver's cap of 300000000, which the
  // capping test relies on.
  p.sensors = {sensor(0, 1000, 50000, 20000), sensor(1, 2000, 100000, 40000),
               sensor(2, 500, 4'000'000'000ULL, 10000)};
  p.default_mask = 0x03;
  return p;
}

// A device initialised over the simulated HID link, with no further setup. The bed is declared
// before the device, so it is built first and destroyed last, and the link outlives its user.
struct Configured {
  Configured() {
    auto made = GdDevice::init(bed.hid_link(), bed.clock, bed.labels);
    EXPECT_TRUE(made.has_value());
    device.emplace(std::move(*made));
  }
  Bytes last_command() const { return bed.device->commands().back(); }
  std::size_t commands() const { return bed.device->commands().size(); }

  sim::GoDirectTestbed bed{three_sensors()};
  std::optional<GdDevice> device;
};

// Runs enable_sensors() against exclusion masks set by hand and checks the result, the mask left
// behind and the exact error text.
TEST(EnableSensors, AvailabilityAndExclusions) {
  struct Case {
    const char* name;
    std::uint32_t exclusions[3];
    std::uint32_t requested;
    bool ok;
    std::uint32_t enabled;
    std::string error;
  };
  const std::string for_device = "for device: " + sim::kTestbedInstanceId;
  // The expected mask differs by kind of failure. An exclusion keeps what was accepted before it:
  // sensor 0 passes, its 0x2 blocks sensor 1, and 1 remains. An unavailable sensor clears
  // everything, so mask 9 leaves 0. When just the higher sensor excludes the lower one, the lower
  // has already been accepted and mask 3 succeeds.
  const Case cases[] = {
      {"nothing", {0, 0, 0}, 0, true, 0, ""},
      {"two free sensors", {0, 0, 0}, 3, true, 3, ""},
      {"the lower excludes the higher",
       {0x2, 0, 0},
       3,
       false,
       1,
       "Attempt to use mutually-exclusive sensors (mask = 00000003) " + for_device},
      {"only the higher excludes the lower", {0, 0x1, 0}, 3, true, 3, ""},
      {"a sensor excluding itself",
       {0, 0, 0x4},
       4,
       false,
       0,
       "Attempt to use mutually-exclusive sensors (mask = 00000004) " + for_device},
      {"an unavailable sensor after an accepted one",
       {0, 0, 0},
       9,
       false,
       0,
       "Mask (0x00000009) specificies invalid sensor (i = 3) " + for_device},
      {"sensor 31",
       {0, 0, 0},
       0x80000000,
       false,
       0,
       "Mask (0x80000000) specificies invalid sensor (i = 31) " + for_device},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configured s;
    // The exclusions go straight into the driver's own table, because the profile leaves them
    // unset.
    for (int n = 0; n < 3; ++n)
      s.device->sensor_table()[n]->mutual_exclusion_mask = c.exclusions[n];
    // Starts from a mask that is not empty, so that an expected 0 shows the old choice was cleared
    // and not merely never made.
    ASSERT_TRUE(s.device->enable_sensors(0x01).has_value());
    // Opened after the setup call, so that just the messages of the call under test are compared.
    log::ScopedCapture capture;
    const auto result = s.device->enable_sensors(c.requested);
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error(), BridgeError::InvalidParameters());
    }
    EXPECT_EQ(s.device->enabled_mask(), c.enabled);
    if (c.error.empty()) {
      EXPECT_THAT(capture->messages(log::Level::Error), IsEmpty());
    } else {
      EXPECT_THAT(capture->messages(log::Level::Error), ElementsAre(c.error));
    }
  }
}

// Enables the profile's default mask 0x03 through the device query, then reads each accessor that
// depends on the mask.
TEST(EnableSensors, DefaultMaskAndTheQueriesOverIt) {
  Configured s;
  ASSERT_TRUE(s.device->enable_default_mask().has_value());
  // The query is still the newest command here, because enable_sensors() sends nothing after it.
  EXPECT_EQ(s.last_command()[4], 0x56);
  EXPECT_EQ(s.device->enabled_mask(), 0x03u);
  EXPECT_THAT(s.device->enabled_sensor_numbers(), ElementsAre(0, 1));
  // The larger of 20000 and 40000.
  EXPECT_EQ(s.device->typical_period(), 40000u);
  // The lower bound comes from sensor 0 and the upper one from sensor 1.
  EXPECT_EQ(s.device->period_bounds(), (PeriodBounds{1000, 100000}));
  // All three records are listed although two sensors are enabled.
  EXPECT_EQ(s.device->sensor_list().size(), 3u);
  EXPECT_EQ(s.device->measurement_period(), 20000u) << "enabling sets no period";
}

// With sensors 0 and 1 enabled the bounds are 1000 to 100000 us. Both bounds themselves must pass
// unchanged and without a warning; values outside are moved onto the nearer bound with one
// warning.
TEST(SetMeasurementPeriod, ClampsIntoTheEnabledSensorsBounds) {
  struct Case {
    std::uint32_t requested;
    std::uint32_t sent;
    std::string warning;
  };
  const std::string device =
      "GoDirect device (" + sim::kTestbedInstanceId + ") requested sampling period is ";
  const Case cases[] = {
      {500, 1000, device + "too small (500 < 1000 us)"},
      {200000, 100000, device + "too great (200000 > 100000 us)"},
      {1000, 1000, ""},
      {100000, 100000, ""},
      {33333, 33333, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    Configured s;
    ASSERT_TRUE(s.device->enable_sensors(0x03).has_value());
    log::ScopedCapture capture;
    ASSERT_TRUE(s.device->set_measurement_period(c.requested).has_value());
    // The whole packet is compared. The sequence number is read from the device after the call, so
    // it belongs to the command just sent.
    EXPECT_EQ(s.last_command(),
              wire::build_command_packet(wire::set_measurement_period_payload(c.sent),
                                         s.device->sequence()));
    EXPECT_EQ(s.device->measurement_period(), c.sent);
    // The simulated device must have taken over the same period that the driver remembers.
    EXPECT_EQ(s.bed.device->measurement_period_us(), c.sent);
    if (c.warning.empty()) {
      EXPECT_THAT(capture->messages(log::Level::Warn), IsEmpty());
    } else {
      EXPECT_THAT(capture->messages(log::Level::Warn), ElementsAre(c.warning));
    }
  }
}

// Covers the inverted bounds of an empty choice, where lo is 4294967295 and hi is 0, and the two
// ways in which a period of 0 can arise.
TEST(SetMeasurementPeriod, WithNothingEnabledAndPeriodsOfZero) {
  Configured s;
  log::ScopedCapture capture;
  // 5 is below lo, so it is raised to 4294967295 and sent. The upper bound is not tested again
  // after that.
  ASSERT_TRUE(s.device->set_measurement_period(5).has_value());
  EXPECT_EQ(s.device->measurement_period(), 4294967295u);

  const std::size_t sent = s.commands();
  // The same value is no longer below lo but is above hi, so it is lowered to 0 and refused. The
  // remembered period stays as it was.
  const auto refused = s.device->set_measurement_period(4294967295u);
  EXPECT_EQ(refused, std::unexpected(BridgeError::InvalidParameters()));
  EXPECT_EQ(s.commands(), sent) << "a period of 0 is never sent";
  EXPECT_EQ(s.device->measurement_period(), 4294967295u);
  EXPECT_THAT(capture->messages(log::Level::Error),
              ElementsAre("GoDirect device (" + sim::kTestbedInstanceId +
                          ") refuses a sampling period of 0 us"));

  // Now 0 lies inside the bounds, 0 to 50000, so no clamping takes place and the refusal comes
  // from the zero test alone.
  ASSERT_TRUE(s.device->enable_sensors(0x01).has_value());
  s.device->sensor_table()[0]->min_measurement_period = 0;
  EXPECT_EQ(s.device->set_measurement_period(0), std::unexpected(BridgeError::InvalidParameters()));
  EXPECT_EQ(s.commands(), sent);
}

// Checks the cap in two places: in the record that init fills, and in period_bounds() when the
// record has been changed since.
TEST(SetMeasurementPeriod, MaximumPeriodsAreCappedAgainAfterModelChanges) {
  Configured s;
  EXPECT_EQ(s.device->sensor_table()[2]->max_measurement_period, 300'000'000u);
  // Puts the uncapped value back into the table, so the 300000000 expected below can come just
  // from the cap inside period_bounds().
  s.device->sensor_table()[2]->max_measurement_period = 4'000'000'000ULL;
  ASSERT_TRUE(s.device->enable_sensors(0x04).has_value());
  EXPECT_EQ(s.device->period_bounds(), (PeriodBounds{500, 300'000'000}));
}

// Enabled sensors 0 and 1 give bounds of 1000 to 100000 us, and the cases sit on both sides of the
// 10 us tolerance around them.
TEST(SetMode, OnlyTheDefaultModeAndPeriodsNearTheBounds) {
  struct Case {
    std::optional<std::uint32_t> period;
    std::optional<std::string> mode;
    // Empty when the call is expected to succeed.
    std::optional<BridgeError> error;
    std::optional<std::uint32_t> sent;  // none: nothing sent
    std::string warning;
  };
  const std::string device = "GoDirect device (" + sim::kTestbedInstanceId + ")";
  // Long enough to be clipped in the log: 300 characters are kept and 99700 are reported as cut,
  // while the returned error must still hold all 100000.
  const std::string long_mode(100'000, 'M');
  // 990 and 100010 are exactly 10 us outside and are moved onto the bound; 989 and 100011 are one
  // further and are refused. The mode is compared with its case, so "default" fails even with a
  // valid period.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
      {5000, std::string("Default"), std::nullopt, 5000, ""},
      {990, std::nullopt, std::nullopt, 1000, ""},
      {100010, std::nullopt, std::nullopt, 100000, ""},
      {989, std::nullopt, BridgeError::InvalidParameters(), std::nullopt,
       device + " does not support sampling period: 989"},
      {100011, std::nullopt, BridgeError::InvalidParameters(), std::nullopt,
       device + " does not support sampling period: 100011"},
      {5000, std::string("default"), GoDirectDeviceError::UnsupportedMode("default"), std::nullopt,
       device + " does not support mode: default"},
      {std::nullopt, std::string("EKG"), GoDirectDeviceError::UnsupportedMode("EKG"), std::nullopt,
       device + " does not support mode: EKG"},
      // A client's mode text reaches the log (and every client) clipped.
      {5000, long_mode, GoDirectDeviceError::UnsupportedMode(long_mode), std::nullopt,
       device + " does not support mode: " + std::string(300, 'M') + "... [99700 bytes cut]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.period) + " " + c.mode.value_or("-"));
    Configured s;
    ASSERT_TRUE(s.device->enable_sensors(0x03).has_value());
    // Counted after the setup, so the difference shows what set_mode() itself sent.
    const std::size_t before = s.commands();
    log::ScopedCapture capture;
    const auto result = set_mode(*s.device, c.period, c.mode);
    if (c.error) {
      EXPECT_EQ(result, std::unexpected(*c.error));
    } else {
      EXPECT_TRUE(result.has_value());
    }
    if (c.sent) {
      // One command and no more: a moved period is sent once, already corrected.
      EXPECT_EQ(s.commands(), before + 1);
      EXPECT_EQ(s.device->measurement_period(), *c.sent);
    } else {
      // A refusal must reach the caller without the device seeing any command.
      EXPECT_EQ(s.commands(), before);
    }
    if (c.warning.empty()) {
      EXPECT_THAT(capture->messages(log::Level::Warn), IsEmpty());
    } else {
      EXPECT_THAT(capture->messages(log::Level::Warn), ElementsAre(c.warning));
    }
  }
}

// Enables sensors 0 and 2, so the mask 0x05 differs from the profile's default 0x03 and a start
// that used the default would be noticed.
TEST(Measurements, StartSendsTheEnabledMaskOfThatMomentAndStopEndsThem) {
  Configured s;
  ASSERT_TRUE(s.device->enable_sensors(0x05).has_value());
  ASSERT_TRUE(s.device->start_measurements().has_value());
  // The 0x05 in the payload is the enabled mask; the simulated device must report the same one
  // below.
  EXPECT_EQ(s.last_command(), wire::build_command_packet(
                                  Bytes{0x18, 0xFF, 0x01, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                  s.device->sequence()));
  EXPECT_TRUE(s.bed.device->measuring());
  EXPECT_EQ(s.bed.device->measuring_mask(), 0x05u);

  ASSERT_TRUE(s.device->stop_measurements().has_value());
  // The stop payload is fixed and does not depend on which sensors are enabled.
  EXPECT_EQ(s.last_command(),
            wire::build_command_packet(Bytes{0x19, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
                                       s.device->sequence()));
  EXPECT_FALSE(s.bed.device->measuring());
}

}  // namespace
}  // namespace tavo::sensors::godirect::driver
