/*
 * Runs parse_decimal at the edges of several integer widths and pins which error wins when a text
 * has more than one problem. It also fixes the error texts, which other messages embed word for
 * word.
 */
#include "sensors/ky/protocol/decimal.h"

#include <gtest/gtest.h>

namespace tavo::sensors::ky::wire {
namespace {

template <typename T>
struct Case {
  std::string_view text;
  std::expected<T, ParseIntError> expected;
};

TEST(DecimalTest, UnsignedThirtyTwoBit) {
  // Overflow is noticed at the digit that causes it. For 4294967296, 429496729 x 10 still fits and
  // adding 6 does not; a row of nines leaves the range at the tenth digit, before the x is
  // reached. "-0" fails because an unsigned type never strips the minus.
  const Case<std::uint32_t> cases[] = {
      {"250", 250u},
      {"+7", 7u},
      {"0", 0u},
      {"007", 7u},
      {"4294967295", 4294967295u},
      {"", std::unexpected(ParseIntError::Empty)},
      {"+", std::unexpected(ParseIntError::InvalidDigit)},
      {" 1", std::unexpected(ParseIntError::InvalidDigit)},
      {"1 ", std::unexpected(ParseIntError::InvalidDigit)},
      {"-1", std::unexpected(ParseIntError::InvalidDigit)},
      {"-0", std::unexpected(ParseIntError::InvalidDigit)},
      {"++1", std::unexpected(ParseIntError::InvalidDigit)},
      {"0x10", std::unexpected(ParseIntError::InvalidDigit)},
      {"4294967296", std::unexpected(ParseIntError::PosOverflow)},
      // The first problem met decides: the range is left before the letter is read.
      {"99999999999x", std::unexpected(ParseIntError::PosOverflow)},
      {"9x99999999999", std::unexpected(ParseIntError::InvalidDigit)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal<std::uint32_t>(c.text), c.expected) << c.text;
}

TEST(DecimalTest, SignedAndNarrowTypes) {
  // Negative values are built downwards, -3276 x 10 - 8, because +32768 would not fit the type on
  // the way.
  EXPECT_EQ(parse_decimal<std::int16_t>("-32768"), std::int16_t{-32768});
  EXPECT_EQ(parse_decimal<std::int16_t>("-32769"), std::unexpected(ParseIntError::NegOverflow));
  EXPECT_EQ(parse_decimal<std::int16_t>("32768"), std::unexpected(ParseIntError::PosOverflow));
  EXPECT_EQ(parse_decimal<std::int16_t>("-"), std::unexpected(ParseIntError::InvalidDigit));
  // Only one sign is stripped, so the second is read as a digit and refused.
  EXPECT_EQ(parse_decimal<std::int16_t>("+-1"), std::unexpected(ParseIntError::InvalidDigit));
  EXPECT_EQ(parse_decimal<std::uint8_t>("255"), std::uint8_t{255});
  // 25 x 10 = 250 fits in eight bits; adding 6 does not.
  EXPECT_EQ(parse_decimal<std::uint8_t>("256"), std::unexpected(ParseIntError::PosOverflow));
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_decimal<std::int64_t>("-9223372036854775808"), INT64_MIN);
}

TEST(DecimalTest, ErrorTexts) {
  EXPECT_EQ(parse_int_error_text(ParseIntError::Empty), "cannot parse integer from empty string");
  EXPECT_EQ(parse_int_error_text(ParseIntError::InvalidDigit), "invalid digit found in string");
  EXPECT_EQ(parse_int_error_text(ParseIntError::PosOverflow),
            "number too large to fit in target type");
  EXPECT_EQ(parse_int_error_text(ParseIntError::NegOverflow),
            "number too small to fit in target type");
}

}  // namespace
}  // namespace tavo::sensors::ky::wire
