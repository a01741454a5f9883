/*
 * Checks both directions of the pipe's text conversion and the choice of answer. Requests are
 * built as raw bytes, decoded, and the decoded text is handed to answer_for, as the server does
 * it. The last test fixes how many U+FFFD ill-formed UTF-8 yields.
 */
#include "device_lock/pipe_protocol.h"

#include <gtest/gtest.h>

namespace tavo::device_lock {
namespace {

// Builds the expected bytes without encode_utf16le, so the encoder is not checked against itself.
// Surrogates pass through unchanged, which allows ill-formed requests.
std::vector<std::uint8_t> utf16(std::u16string_view text) {
  std::vector<std::uint8_t> out;
  for (char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

TEST(PipeProtocolTest, RequestsAndAnswers) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* request;
    std::optional<std::string_view> answer;
  };
  auto odd = utf16(u"RequestLock");
  // Makes 23 bytes, of which the last must be ignored.
  odd.push_back('x');
  // Only the exact text gets "false"; another case or a trailing space already gets "true".
  const Case cases[] = {
      {utf16(u"RequestLock"), "RequestLock", "false"},
      {utf16(std::u16string(u"RequestLock") + u'\0' + u'\0'), "RequestLock", "false"},
      {odd, "RequestLock", "false"},
      {utf16(u"requestlock"), "requestlock", "true"},
      {utf16(u"RequestLock "), "RequestLock ", "true"},
      {utf16(u"hello"), "hello", "true"},
      {utf16(std::u16string(3, u'\0')), "", std::nullopt},
      {{}, "", std::nullopt},
      {{0x41}, "", std::nullopt},
      {utf16(u"\xD800x"), "\xEF\xBF\xBDx", "true"},          // lone high surrogate
      {utf16(u"x\xDC00"), "x\xEF\xBF\xBD", "true"},          // lone low surrogate
      {utf16(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80", "true"},  // a pair
      {utf16(u"\x00E9"), "\xC3\xA9", "true"},
  };
  for (const auto& c : cases) {
    const std::string request = decode_request(c.bytes);
    EXPECT_EQ(request, c.request);
    EXPECT_EQ(answer_for(request), c.answer) << c.request;
  }
}

TEST(PipeProtocolTest, AnswersAreUtf16WithoutTerminator) {
  EXPECT_EQ(encode_utf16le("true"), utf16(u"true"));
  EXPECT_EQ(encode_utf16le("false").size(), 10u);
  EXPECT_EQ(encode_utf16le("\xF0\x9F\x98\x80"), utf16(u"\xD83D\xDE00"));
  EXPECT_EQ(decode_request(encode_utf16le("RequestLock")), "RequestLock");
}

TEST(PipeProtocolTest, IllFormedUtf8BecomesOneReplacementPerByte) {
  // The literals are split before b, which would otherwise be read as one more hex digit of the
  // escape.
  EXPECT_EQ(encode_utf16le("a\xC0\xAF"
                           "b"),
            utf16(u"a\xFFFD\xFFFD"
                  u"b"));                                                   // overlong
  // These bytes would decode to U+D800, and those of the next check to U+110000.
  EXPECT_EQ(encode_utf16le("\xED\xA0\x80"), utf16(u"\xFFFD\xFFFD\xFFFD"));  // surrogate
  EXPECT_EQ(encode_utf16le("\xF4\x90\x80\x80"),
            utf16(u"\xFFFD\xFFFD\xFFFD\xFFFD"));                    // > U+10FFFF
  EXPECT_EQ(encode_utf16le("x\xF0\x9F"), utf16(u"x\xFFFD\xFFFD"));  // cut short
}

}  // namespace
}  // namespace tavo::device_lock
