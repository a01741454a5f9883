/*
 * Checks the record decoders, the text conversions and the derived names against bytes built by
 * hand or by the packet simulator. Decoder tests pass whole replies through reply_record first, so
 * the record offset is tested along with the field order. The text tests skip decoding and fill
 * the structs directly. Log output counts as part of the behaviour and is read from a scoped
 * capture.
 */
#include "sensors/godirect/protocol/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/godirect_packets.h"
#include "util/log.h"

namespace tavo::sensors::godirect::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace gp = sim::godirect_packets;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each reply byte holds its own index, so a decoded value names the offset it was read from, and a
// misplaced field shows where it was taken from. The size of 158 is the 6 leading bytes plus the
// 152-byte record.
TEST(Records, DeviceInfoFieldsSitAtTheirReplyOffsets) {
  Bytes reply(158);
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i);
  const auto info = decode_device_info(reply_record(reply));
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->order_code[0], 6);
  EXPECT_EQ(info->serial_number[0], 22);
  EXPECT_EQ(info->device_name.front(), 38);
  EXPECT_EQ(info->device_name.back(), 69);
  // The shift binds tighter than the bitwise or, so this is 70 + 71 * 256 = 18246, low byte first.
  EXPECT_EQ(info->manufacturer_id, 70 | 71 << 8);
  EXPECT_EQ(info->manufactured_year, 72 | 73 << 8);
  EXPECT_EQ(info->manufactured_month, 74);
  EXPECT_EQ(info->major_version_primary_cpu, 75);
  EXPECT_EQ(info->manufactured_day, 76);
  EXPECT_EQ(info->minor_version_primary_cpu, 77);
  EXPECT_EQ(info->build_num_secondary_cpu, 82 | 83 << 8);
  EXPECT_EQ(info->addr5, 84);
  EXPECT_EQ(info->addr0, 89);
  // Bytes 90 to 93 are 0x5A to 0x5D, and the last one becomes the most significant.
  EXPECT_EQ(info->nvmem_size, 0x5D5C5B5Au);
  EXPECT_EQ(info->device_description.front(), 94);
  EXPECT_EQ(info->device_description.back(), 157);
}

// Follows one sensor from the wire to the bridge's record. The values use high bits, a negative
// number and fractions, so a wrong width, sign or byte order would show.
TEST(Records, SensorInfoReadsLittleEndianFieldsAndIgnoresTrailingBytes) {
  sim::GoDirectSensorProfile s;
  s.number = 3;
  s.sensor_id = 0xA1B2C3D4;
  s.numeric_meas_type = 1;
  s.sampling_mode = 2;
  s.description = "Force";
  s.unit = "N";
  s.uncertainty = 0.25;
  s.min = -50;
  s.max = 50.5;
  s.min_period_us = 1000;
  s.max_period_us = 4'000'000'000ULL;
  s.typ_period_us = 20000;
  s.granularity = 10;
  s.exclusion_mask = 0x80000001;
  Bytes reply = gp::reply(0x50, 0xFA, gp::sensor_info_record(s));
  // 6 leading bytes plus the 148-byte record. The simulator's size is pinned first, so the bytes
  // added next really are surplus.
  ASSERT_EQ(reply.size(), 154u);
  reply.insert(reply.end(), {1, 2, 3, 4, 5, 6});

  const auto info = decode_sensor_info(reply_record(reply));
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->sensor_number, 3);
  EXPECT_EQ(info->sensor_id, 0xA1B2C3D4u);
  EXPECT_EQ(info->measurement_uncertainty, 0.25);
  EXPECT_EQ(info->min_measurement, -50);
  EXPECT_EQ(info->max_measurement, 50.5);
  // The decoder must hand on the device's value in full; the cap shows up further down, after
  // to_gd_sensor.
  EXPECT_EQ(info->max_measurement_period, 4'000'000'000ULL);
  EXPECT_EQ(info->mutual_exclusion_mask, 0x80000001u);

  const protocol::GDSensor sensor = to_gd_sensor(*info);
  EXPECT_EQ(sensor.sensor_description, "Force");
  EXPECT_EQ(sensor.sensor_unit, "N");
  EXPECT_EQ(sensor.max_measurement_period, 300'000'000u);
  EXPECT_EQ(sensor.typ_measurement_period, 20000u);
  EXPECT_EQ(sensor.measurement_period_granularity, 10u);
}

// Uses replies one byte short of what each record needs: 153 of 154, 17 of 18 and 157 of 158. The
// 18-byte status reply must pass, which fixes the limit from both sides.
TEST(Records, RepliesTooShortForTheirRecordFailToDecode) {
  const Bytes sensor_reply(153, 0);
  const auto sensor = decode_sensor_info(reply_record(sensor_reply));
  ASSERT_FALSE(sensor.has_value());
  EXPECT_THAT(sensor.error(), HasSubstr("unexpected end of input"));

  // The temporary vector lives until the end of the full expression, so the view from reply_record
  // is still valid while decoding. Storing that view in a variable would leave it dangling.
  EXPECT_FALSE(decode_status_info(reply_record(Bytes(17, 0))).has_value());
  EXPECT_TRUE(decode_status_info(reply_record(Bytes(18, 0))).has_value());
  EXPECT_FALSE(decode_status_info(reply_record(Bytes(3, 0))).has_value());  // no header even
  EXPECT_FALSE(decode_device_info(reply_record(Bytes(157, 0))).has_value());
}

// The name may have at most 32 bytes, since the copy is not bounded. Shorter names are followed by
// the array's zeros, as in a padded device field.
GDDeviceInfoData info_named(const Bytes& name) {
  GDDeviceInfoData info;
  std::copy(name.begin(), name.end(), info.device_name.begin());
  return info;
}

Bytes text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Records, DeviceNameTextDropsNulsAtBothEndsOnly) {
  EXPECT_EQ(fixed_text::device_name(info_named(text_bytes("GDX-ST 1A2B3C"))), "GDX-ST 1A2B3C");
  EXPECT_EQ(fixed_text::device_name(info_named({})), "");
  // The explicit length is needed because a plain literal would end at the inner NUL.
  EXPECT_EQ(fixed_text::device_name(info_named({0, 0, 'A', 0, 'B'})), std::string("A\0B", 3));
  // The byte 0xFF is never valid UTF-8 and becomes U+FFFD, three bytes long. The literal is split
  // because B is a hex digit and would otherwise be taken into the last escape.
  EXPECT_EQ(fixed_text::device_name(info_named({'A', 0xFF, 'B'})),
            "A\xEF\xBF\xBD"
            "B");
}

// The capture has to exist before the first conversion, or its log lines would be missed.
TEST(Records, SensorTextsFallBackToPlaceholders) {
  log::ScopedCapture capture;
  SensorInfo info;
  info.sensor_description.fill('x');  // no NUL at all
  // 0xC3 announces a two-byte character, but 0x28 is no continuation byte, so the text is invalid
  // although it is terminated.
  info.sensor_unit = {'m', 0xC3, 0x28, 0};
  EXPECT_EQ(fixed_text::sensor_description(info), std::string(60, 'x'));
  EXPECT_EQ(fixed_text::sensor_unit(info), "(unknown)");
  // ElementsAre demands exactly one error, so the description without a NUL must not have logged
  // one.
  EXPECT_THAT(capture->messages(log::Level::Error),
              ElementsAre(HasSubstr("Cannot extract C string:")));

  info.sensor_description = {};
  EXPECT_EQ(fixed_text::sensor_description(info), "(none)");
  EXPECT_THAT(capture->messages(log::Level::Warn),
              ElementsAre(HasSubstr("No C string found, in bytes: [0, 0,")));
}

// The table separates the two rules: any white space ends the product name, but just U+0020 turns
// into a dash. That is why the tab and U+00A0 cases keep their separator in the serial text.
TEST(Records, DeviceNamesGiveOrderCodeAndSerialText) {
  struct Case {
    std::string name;
    std::optional<DeviceNames> names;
  };
  const Case cases[] = {
      {"GDX-RB 0K1001D7", DeviceNames{"GDX-RB", "GDX-RB-0K1001D7"}},
      {"GDX-RB  0K1", DeviceNames{"GDX-RB", "GDX-RB--0K1"}},
      {" GDX-RB 0K1", DeviceNames{"GDX-RB", "-GDX-RB-0K1"}},
      {"GDX-RB\t0K1", DeviceNames{"GDX-RB", "GDX-RB\t0K1"}},
      {"GDX\xC2\xA0RB", DeviceNames{"GDX", "GDX\xC2\xA0RB"}},  // U+00A0 separates words
      {"GDX-FOR", DeviceNames{"GDX-FOR", "GDX-FOR"}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\t\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(device_names(c.name), c.names) << c.name;
}

// Tests just below the limit, the limit itself, and the largest 64-bit value.
TEST(Records, MaximumPeriodIsCapped) {
  EXPECT_EQ(cap_max_period(299'999'999), 299'999'999u);
  EXPECT_EQ(cap_max_period(300'000'000), 300'000'000u);
  EXPECT_EQ(cap_max_period(~0ULL), 300'000'000u);
}

}  // namespace
}  // namespace tavo::sensors::godirect::wire
