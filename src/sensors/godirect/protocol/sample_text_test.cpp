/*
 * Pins down the exact texts, the decimal counts and the entry counts with plain value structs, so
 * no device or clock is involved.
 */
#include "sensors/godirect/protocol/sample_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavo::sensors::godirect::wire {
namespace {

std::optional<protocol::GDSensor> slot_with(double uncertainty) {
  protocol::GDSensor sensor;
  sensor.measurement_uncertainty = uncertainty;
  return sensor;
}

TEST(SampleText, IntegerValuesArePlainDecimals) {
  EXPECT_EQ(values_text(GoDirectIntValues{1, {12, 13, -15}}), "12,13,-15");
  EXPECT_EQ(values_text(GoDirectIntValues{1, {}}), "");
}

TEST(SampleText, FloatValuesHaveExactlyTheDecimalsAndNoExponent) {
  const GoDirectFloatValues values{1, {1.25f, 1.3f, -0.004f}};
  // 1.3 is padded to two digits, and -0.004 rounds to zero but keeps its minus sign.
  EXPECT_EQ(values_text(values, 2), "1.25,1.30,-0.00");
  EXPECT_EQ(values_text(values, 0), "1,1,-0");
  // The digits are those of the float nearest to 1e20, written out in full instead of with an
  // exponent.
  EXPECT_EQ(values_text(GoDirectFloatValues{2, {1e20f}}, 1), "100000002004087734272.0");
}

TEST(SampleText, DecimalsFollowTheUncertaintyAndAreCapped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::optional<protocol::GDSensor> slot;
    int decimals;
  } cases[] = {{std::nullopt, 3},
               {slot_with(0.01), 2},
               {slot_with(0.05), 1},
               {slot_with(1), 0},
               {slot_with(2), 0},
               {slot_with(0.5), 0},
               {slot_with(0.3), 1},
               {slot_with(-1), 3},
               {slot_with(nan), 3},
               {slot_with(1e-5), 5},
               {slot_with(1e-9), kMaxDecimals},
               {slot_with(0), kMaxDecimals}};
  for (const auto& c : cases) {
    // An empty slot has no uncertainty to print, so -99 marks that case in a failure message.
    const double u = c.slot ? c.slot->measurement_uncertainty : -99;
    EXPECT_EQ(value_decimals(c.slot), c.decimals) << u;
  }
}

// Both lists count towards one maximum: the integer entry with 4 values first beats the float
// entry with 3.
TEST(SampleText, MaxValueCountSpansIntAndFloatEntries) {
  GoDirectSampleSet set;
  EXPECT_EQ(max_value_count(set), 0u);
  set.float_values = std::vector<GoDirectFloatValues>{{1, {1, 2}}, {2, {1, 2, 3}}};
  set.int_values = std::vector<GoDirectIntValues>{{3, {1, 2, 3, 4}}};
  EXPECT_EQ(max_value_count(set), 4u);
  // The optional stays engaged but its list is now empty, so the float entries decide and the
  // result drops to 3.
  set.int_values->clear();
  EXPECT_EQ(max_value_count(set), 3u);
}

}  // namespace
}  // namespace tavo::sensors::godirect::wire
