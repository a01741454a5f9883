/*
 * Tests the decoder on single sequences first, then the whole-text check and repair that are built
 * on it, and last the encoder and the surrogate arithmetic. The decoder table sits at the edges of
 * each sequence length and of each forbidden range, so a bound that is off by one shows up as a
 * failing row.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tavo::util::utf8 {
namespace {

using Result = std::expected<CodePoint, DecodeError>;

Result ok(char32_t value, std::size_t length) { return CodePoint{value, length}; }
Result invalid(std::size_t length) {
  return std::unexpected(DecodeError{ErrorKind::Invalid, length});
}
Result truncated(std::size_t length) {
  return std::unexpected(DecodeError{ErrorKind::Truncated, length});
}

TEST(Utf8, DecodesOneCodePointOrSaysWhyNot) {
  struct Case {
    std::string input;
    Result expected;
  };
  // The NUL row gives its length explicitly, because a plain literal would make an empty string,
  // which the decoder does not accept. In the error rows the length counts the bytes before the
  // offending one: in E2 82 x the byte 82 still fits, which gives 2, while in E0 80 80 the second
  // byte is already out of range, which gives 1.
  const Case cases[] = {
      {std::string("\0", 1), ok(0, 1)},
      {"A", ok(U'A', 1)},
      {"\x7F", ok(0x7F, 1)},
      {"\xC2\x80", ok(0x80, 2)},
      {"\xDF\xBFx", ok(0x7FF, 2)},
      {"\xE0\xA0\x80", ok(0x800, 3)},
      {"\xED\x9F\xBF", ok(0xD7FF, 3)},  // last before the surrogates
      {"\xEE\x80\x80", ok(0xE000, 3)},  // first after them
      {"\xEF\xBF\xBD", ok(0xFFFD, 3)},
      {"\xF0\x90\x80\x80", ok(0x10000, 4)},
      {"\xF4\x8F\xBF\xBF", ok(0x10FFFF, 4)},
      // Overlong forms.
      {"\xC0\x80", invalid(1)},
      {"\xC1\xBF", invalid(1)},
      {"\xE0\x80\x80", invalid(1)},
      {"\xE0\x9F\xBF", invalid(1)},
      {"\xF0\x80\x80\x80", invalid(1)},
      {"\xF0\x8F\xBF\xBF", invalid(1)},
      // Surrogates U+D800..U+DFFF.
      {"\xED\xA0\x80", invalid(1)},
      {"\xED\xBF\xBF", invalid(1)},
      // Above U+10FFFF.
      {"\xF4\x90\x80\x80", invalid(1)},
      {"\xF5\x80\x80\x80", invalid(1)},
      {"\xFF", invalid(1)},
      // Continuation bytes without a lead.
      {"\x80", invalid(1)},
      {"\xBF\x80", invalid(1)},
      // A sequence broken inside: the well-formed start is the invalid part.
      {"\xC3x", invalid(1)},
      {"\xE2\x82x", invalid(2)},
      {"\xF0\x9F\x98x", invalid(3)},
      {"\xF0\x9F\x98\xC3", invalid(3)},
      // A sequence cut by the end of the input.
      {"\xC3", truncated(1)},
      {"\xE2\x82", truncated(2)},
      {"\xF0\x9F\x98", truncated(3)},
      {"\xF0", truncated(1)},
  };
  for (const auto& c : cases) {
    // Prints the input in escaped form, since many rows are not valid text.
    EXPECT_EQ(decode(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

TEST(Utf8, ChecksWholeTexts) {
  EXPECT_TRUE(check(""));
  EXPECT_TRUE(check("plain ascii"));
  EXPECT_TRUE(is_valid("\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"));
  // Two letters and the two-byte C3 A9 come first, hence offset 4. ED alone is the bad part,
  // because A0 is above the 9F allowed after it.
  EXPECT_EQ(check("ab\xC3\xA9\xED\xA0\x80"), std::unexpected(Invalid{4, {ErrorKind::Invalid, 1}}));
  EXPECT_EQ(check("ab\xE2\x82"), std::unexpected(Invalid{2, {ErrorKind::Truncated, 2}}));
  EXPECT_FALSE(is_valid("\xC0\xAF"));
}

TEST(Utf8, RepairsEachIllFormedPartWithOneReplacement) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string r(kReplacement);
  const Case cases[] = {
      {"", ""},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\x80z", "a" + r + "z"},
      {"\xF0\x9F\x98x", r + "x"},   // one replacement for the broken start
      {"\xE2\x82", r},              // cut by the end
      {"\xC0\xAF", r + r},          // overlong: every byte on its own
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"x\xF0\x9F\x98\x80\xFF", "x\xF0\x9F\x98\x80" + r},
  };
  // A surrogate gives three replacements: ED is rejected with length 1, then A0 and 80 each fail
  // as a first byte.
  for (const auto& c : cases) {
    EXPECT_EQ(make_valid(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

TEST(Utf8, EncodesWhatItDecodes) {
  // The values lie at the edges of the one- to four-byte forms. A surrogate would not survive the
  // round trip, as the encoder writes it as U+FFFD.
  for (char32_t cp : {U'\0', U'A', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                      char32_t{0xFFFD}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string text;
    append(text, cp);
    const auto decoded = decode(text);
    // Must stop the test on failure, because the lines below read the decoded value.
    ASSERT_TRUE(decoded) << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(decoded->value, cp);
    EXPECT_EQ(decoded->length, text.size());
  }
}

TEST(Utf8, CombinesSurrogatePairs) {
  EXPECT_TRUE(is_high_surrogate(0xD83D));
  EXPECT_FALSE(is_high_surrogate(0xDE00));
  EXPECT_TRUE(is_low_surrogate(0xDE00));
  EXPECT_TRUE(is_surrogate(0xDFFF));
  EXPECT_FALSE(is_surrogate(0xE000));
  // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  EXPECT_EQ(from_surrogates(0xD83D, 0xDE00), char32_t{0x1F600});
  // The highest pair gives the highest code point: 0x10000 + 0xFFC00 + 0x3FF.
  EXPECT_EQ(from_surrogates(0xDBFF, 0xDFFF), char32_t{0x10FFFF});
}

}  // namespace
}  // namespace tavo::util::utf8
