/*
 * Checks the clamping of readings and the narrowing of bounds, with most weight on NaN and
 * infinities. Single values go through a table that pairs each result with its exact warning, and
 * a mixed list then shows that the elements are handled independently. Warnings are read from a
 * log capture, so their wording is part of what is tested.
 */
#include "sensors/godirect/protocol/gd_measurement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/log.h"

namespace tavo::sensors::godirect::wire {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Bit-exact comparison, so that NaN equals NaN and -0 differs from 0.
bool same(float a, float b) {
  // If only b is NaN, the equality is false, so a NaN on one side alone never matches.
  return std::isnan(a) ? std::isnan(b) : (a == b && std::signbit(a) == std::signbit(b));
}

TEST(ClampValues, ReplacesValuesOutsideTheRange) {
  struct Case {
    const char* name;
    float value;
    float lower, upper;
    float expected;
    const char* warning;  // nullptr: none
  };
  // Infinite bounds and NaN bounds both let large values through, but they differ for a NaN value:
  // it becomes -inf under a lower bound of -inf and stays NaN under a NaN one.
  const Case cases[] = {
      {"inside", 1.5f, 0, 10, 1.5f, nullptr},
      {"on the lower bound", 0, 0, 10, 0, nullptr},
      {"on the upper bound", 10, 0, 10, 10, nullptr},
      {"below", -0.5f, 0, 10, 0, "Value ('-0.5') below lower-bound: 0.0"},
      {"above", 10.25f, 0, 10, 10, "Value ('10.25') above upper-bound: 10.0"},
      {"NaN", kNaN, -5, 5, -5, "Denormal value ('NaN')?"},
      {"+inf", kInf, -5, 5, 5, "Value ('inf') above upper-bound: 5.0"},
      {"-inf", -kInf, -5, 5, -5, "Value ('-inf') below lower-bound: -5.0"},
      {"NaN in an unbounded range", kNaN, -kInf, kInf, -kInf, "Denormal value ('NaN')?"},
      {"+inf in an unbounded range", kInf, -kInf, kInf, kInf, nullptr},
      {"NaN lower bound bounds nothing", -1e30f, kNaN, 5, -1e30f, nullptr},
      {"NaN upper bound bounds nothing", 1e30f, 0, kNaN, 1e30f, nullptr},
      {"NaN value with a NaN lower bound", kNaN, kNaN, kNaN, kNaN, "Denormal value ('NaN')?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so that the check sees this case's warning and none from
    // earlier ones.
    log::ScopedCapture capture;
    const GoDirectFloatValues result = clamp_values({c.value}, 4, c.lower, c.upper);
    EXPECT_EQ(result.sensor_number, 4);
    // An assertion that stops the test, because the next line reads element 0.
    ASSERT_EQ(result.values.size(), 1u);
    EXPECT_TRUE(same(result.values[0], c.expected)) << result.values[0];
    if (c.warning)
      EXPECT_THAT(capture->messages(log::Level::Warn), ElementsAre(c.warning));
    else
      EXPECT_THAT(capture->messages(log::Level::Warn), IsEmpty());
  }
}

TEST(ClampValues, KeepsOrderAndLogsEachReplacement) {
  log::ScopedCapture capture;
  const auto result = clamp_values({1, 20, -3, kNaN, 2}, 1, 0, 10);
  EXPECT_THAT(result.values, ElementsAre(1, 10, 0, 0, 2));
  // The three replacements are 20 to 10, -3 to 0 and NaN to 0; 1 and 2 lie inside the range and
  // log nothing.
  EXPECT_EQ(capture->messages(log::Level::Warn).size(), 3u);
}

TEST(ClampValues, BoundsNarrowToFloatWithoutOverflow) {
  EXPECT_EQ(narrow_bound(700.0), 700.0f);
  // The double 0.1 and the float 0.1f differ, so this holds only because the cast rounds to the
  // nearest float.
  EXPECT_EQ(narrow_bound(0.1), 0.1f);
  EXPECT_EQ(narrow_bound(1e300), kInf);
  EXPECT_EQ(narrow_bound(-1e300), -kInf);
  // An infinite bound takes the same branch as -1e300, being below the lowest finite float.
  EXPECT_EQ(narrow_bound(-std::numeric_limits<double>::infinity()), -kInf);
  EXPECT_TRUE(std::isnan(narrow_bound(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
}  // namespace tavo::sensors::godirect::wire
