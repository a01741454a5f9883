/*
 * Checks both layouts of append_shortest_finite and that the lower bound is the caller's choice:
 * 1.5e-5 gets an exponent with a bound of 1e-4 and becomes 0.000015 with 1e-5.
 */
#include "util/float_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tavo::util {
namespace {

TEST(FloatText, PointFormBetweenTheLowerBoundAnd1e16) {
  struct Case {
    double value;
    double decimal_from;
    std::string text;
  };
  const Case cases[] = {
      {1.0, 1e-4, "1.0"},
      {-123.5, 1e-4, "-123.5"},
      {1e15, 1e-4, "1000000000000000.0"},
      {1e16, 1e-4, "1e16"},
      {1.2345e20, 1e-4, "1.2345e20"},
      {1e-4, 1e-4, "0.0001"},
      {1.5e-5, 1e-4, "1.5e-5"},
      {1.5e-5, 1e-5, "0.000015"},
      {9.99e-6, 1e-5, "9.99e-6"},
      {-2.5e-300, 1e-5, "-2.5e-300"},
      {0.1 + 0.2, 1e-5, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    // The leading x shows that the text is appended and what was there is kept.
    std::string out = "x";
    append_shortest_finite(out, c.value, c.decimal_from);
    EXPECT_EQ(out, "x" + c.text) << c.value;
  }
}

TEST(FloatText, FloatsReadBackAsFloats) {
  std::string out;
  append_shortest_finite(out, 0.1f, 1e-4f);
  EXPECT_EQ(out, "0.1");
  out.clear();
  // The largest finite float; eight digits are enough for it to read back.
  append_shortest_finite(out, 3.4028235e38f, 1e-4f);
  EXPECT_EQ(out, "3.4028235e38");
}

}  // namespace
}  // namespace tavo::util
