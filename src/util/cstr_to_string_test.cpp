/*
 * Checks the text extraction together with the log lines it writes, and the UTF-8 check on its
 * own. A `ScopedCapture` collects the log records, so a test can compare whole messages or show
 * that a success logs nothing. Byte values are picked around the edges of valid UTF-8, where the
 * reported offset and length are easiest to get wrong.
 */
#include "util/cstr_to_string.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "util/log.h"

namespace tavo::util {
namespace {

// Pads `text` with zeros to `size`, like a fixed device field; a `size` below the text's length
// would cut it instead.
std::vector<std::uint8_t> bytes(std::string_view text, std::size_t size) {
  std::vector<std::uint8_t> out(text.begin(), text.end());
  out.resize(size, 0);
  return out;
}

TEST(CstrToString, TextBeforeFirstNul) {
  log::ScopedCapture cap;
  EXPECT_EQ(cstr_to_string(bytes("ABC", 60)), std::optional<std::string>("ABC"));
  EXPECT_EQ(cstr_to_string(bytes("GDX-TMP", 32)), std::optional<std::string>("GDX-TMP"));
  // Without a NUL the whole buffer is the text; after the first NUL nothing counts.
  EXPECT_EQ(cstr_to_string(bytes("full", 4)), std::optional<std::string>("full"));
  // The 0xFF lies behind the NUL, so it never reaches the UTF-8 check.
  EXPECT_EQ(cstr_to_string(std::vector<std::uint8_t>{'a', 0, 'b', 0xFF}),
            std::optional<std::string>("a"));
  // The literal is split because a hex escape takes every hex digit that follows: "\xB0C" would
  // read the C as part of the number.
  EXPECT_EQ(cstr_to_string(bytes("\xC2\xB0"
                                 "C",
                                 8)),
            std::optional<std::string>("\xC2\xB0"
                                       "C"));
  // The six chars after "mV" are zero-filled by the language, which gives the field its NUL.
  const char field[8] = "mV";
  EXPECT_EQ(cstr_to_string(std::span<const char>(field)), std::optional<std::string>("mV"));
  EXPECT_TRUE(cap->records().empty());
}

TEST(CstrToString, EmptyTextLogsEveryByte) {
  log::ScopedCapture cap;
  EXPECT_EQ(cstr_to_string(bytes("", 32)), std::nullopt);
  std::string zeros = "[0";
  for (int i = 1; i < 32; ++i) zeros += ", 0";
  zeros += "]";
  EXPECT_EQ(cap->messages(log::Level::Warn),
            std::vector<std::string>{"No C string found, in bytes: " + zeros});

  cap->clear();
  // The text is empty because the first byte is NUL, yet the log shows the bytes behind it too.
  EXPECT_EQ(cstr_to_string(std::vector<std::uint8_t>{0, 65, 255}), std::nullopt);
  EXPECT_EQ(cap->messages(log::Level::Warn),
            std::vector<std::string>{"No C string found, in bytes: [0, 65, 255]"});

  cap->clear();
  EXPECT_EQ(cstr_to_string(std::span<const std::uint8_t>()), std::nullopt);
  EXPECT_EQ(cap->messages(log::Level::Warn),
            std::vector<std::string>{"No C string found, in bytes: []"});
}

TEST(CstrToString, InvalidUtf8LogsTheDecodingError) {
  // The reported length covers only the bytes that could still start a sequence: E2 82 before 'x'
  // counts 2, while ED A0 counts 1 because A0 can't follow ED.
  struct Case {
    std::vector<std::uint8_t> input;
    std::string message;
  } cases[] = {
      {{0xFF, 0x00}, "Cannot extract C string: invalid utf-8 sequence of 1 bytes from index 0"},
      {{'a', 'b', 0xE2, 0x82, 'x', 0},
       "Cannot extract C string: invalid utf-8 sequence of 2 bytes from index 2"},
      {{'a', 0xE2, 0x82, 0},
       "Cannot extract C string: incomplete utf-8 byte sequence from index 1"},
      {{0xED, 0xA0, 0x80},
       "Cannot extract C string: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the earlier messages out of the comparison.
    log::ScopedCapture cap;
    EXPECT_EQ(cstr_to_string(c.input), std::nullopt);
    EXPECT_EQ(cap->messages(log::Level::Error), std::vector<std::string>{c.message});
  }
}

TEST(CheckUtf8, FindsTheFirstError) {
  struct Case {
    std::vector<std::uint8_t> input;
    std::optional<Utf8Error> error;
  } cases[] = {
      {{}, std::nullopt},
      {{'o', 'k'}, std::nullopt},
      {{0xF0, 0x9F, 0x98, 0x80}, std::nullopt},         // U+1F600
      {{0xF4, 0x8F, 0xBF, 0xBF}, std::nullopt},         // U+10FFFF
      {{0x80}, Utf8Error{0, 1}},                        // lone continuation
      {{0xC0, 0x80}, Utf8Error{0, 1}},                  // overlong
      {{0xE0, 0x80, 0x80}, Utf8Error{0, 1}},            // overlong
      {{0xF4, 0x90, 0x80, 0x80}, Utf8Error{0, 1}},      // above U+10FFFF
      {{'x', 0xF0, 0x9F, 0x98, 'y'}, Utf8Error{1, 3}},  // cut inside
      {{'x', 0xF0, 0x9F}, Utf8Error{1, std::nullopt}},  // cut by the end
  };
  // The defaulted `==` compares offset and length, so an incomplete sequence never equals an
  // invalid one.
  for (const auto& c : cases) EXPECT_EQ(check_utf8(c.input), c.error);
}

}  // namespace
}  // namespace tavo::util
