/*
 * Tests the platform layer's basic types together: code page conversion, length-prefixed strings,
 * variants and system messages. The cases lean towards the edges, such as malformed sequences,
 * lone surrogates, null strings, odd byte counts and lengths too large for the prefix.
 */
#include <gtest/gtest.h>

#include <new>

#include "platform/bstr.h"
#include "platform/code_pages.h"
#include "platform/message_texts.h"
#include "platform/variant.h"

namespace sheet::platform {
namespace {

TEST(CodePagesTest, Utf8ToUtf16Table) {
  struct Case {
    std::string utf8;
    std::u16string want;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: \xFF followed
  // directly by b would be read as one escape. Each malformed sequence listed gives a single
  // U+FFFD, even when it is several bytes long.
  const Case cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"a\xFF"
       "b",
       u"a\uFFFD"
       "b"},                            // invalid byte
      {"\xC3", u"\uFFFD"},              // truncated sequence
      {"\xE0\x80\x80", u"\uFFFD"},      // overlong
      {"\xED\xA0\x80", u"\uFFFD"},      // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD"},  // beyond U+10FFFF
      {"\xC3(", u"\uFFFD("},            // bad continuation keeps the next byte
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.want);
}

TEST(CodePagesTest, Utf16ToUtf8AndAnsi) {
  EXPECT_EQ(Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  // The array has no terminating zero, so the view is built with an explicit length.
  const char16_t lone_low[] = {0xDC00};
  EXPECT_EQ(Utf16ToUtf8(std::u16string_view(lone_low, 1)), "\xED\xB0\x80");
  const char16_t high_then_letter[] = {0xD83D, u'a'};
  EXPECT_EQ(Utf16ToUtf8(std::u16string_view(high_then_letter, 2)),
            "\xED\xA0\xBD"
            "a");
  // The euro sign is found in the table at index 0 and becomes 0x80, é keeps its value 0xE9, and
  // the last character has no byte.
  EXPECT_EQ(Utf16ToAnsi(u"\u20AC\u00E9\u4E00"), "\x80\xE9?");
  EXPECT_EQ(AnsiToUtf16("\x9F\xFF"), u"\u0178\u00FF");
}

TEST(BstrTest, LengthsAndNull) {
  BSTR s = SysAllocString(u"hello");
  EXPECT_EQ(SysStringLen(s), 5u);
  EXPECT_EQ(SysStringByteLen(s), 10u);
  EXPECT_EQ(s[5], 0);
  SysFreeString(s);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  BSTR odd = SysAllocStringByteLen("abc", 3);
  EXPECT_EQ(SysStringByteLen(odd), 3u);
  SysFreeString(odd);
  // A unit count whose byte length does not fit the 32-bit prefix is refused, not wrapped.
  EXPECT_THROW(SysAllocStringLen(nullptr, 0x80000000u), std::bad_alloc);
  // The longest length the check lets through is 0x7FFFFFFF units, which is 0xFFFFFFFE bytes.
  EXPECT_THROW(SysAllocStringLen(nullptr, UINT32_MAX), std::bad_alloc);
}

TEST(VariantTest, CopyDuplicatesStringsAndClearFrees) {
  ScopedVariant a;
  a->vt = VT_BSTR;
  a->bstrVal = SysAllocString(u"text");
  ScopedVariant b = a;
  // The pointers must differ: if both variants held the same string, clearing each would free it
  // twice.
  EXPECT_NE(b->bstrVal, a->bstrVal);
  EXPECT_EQ(BstrView(b->bstrVal), u"text");
  VARIANT d;
  VariantInit(&d);
  d.vt = VT_DATE;
  // A reserved field is set to show that the copy carries it along with the date.
  d.wReserved2 = 0x0C01;
  d.date = 2.5;
  ScopedVariant c;
  VariantCopy(c.get(), &d);
  EXPECT_EQ(c->wReserved2, 0x0C01);
  EXPECT_EQ(c->date, 2.5);
  VariantClear(a.get());
  EXPECT_EQ(a->vt, VT_EMPTY);
}

TEST(MessageTextsTest, SystemTexts) {
  EXPECT_EQ(SystemMessageText(0x80070005u), u"Access is denied.\r\n");
  EXPECT_EQ(SystemMessageText(5), u"Access is denied.\r\n");
  EXPECT_EQ(SystemMessageText(0x80004005u), u"Unspecified error\r\n");
  // Its facility is 0x123 and no entry matches the whole code.
  EXPECT_EQ(SystemMessageText(0x8123ABCDu), u"");
}

}  // namespace
}  // namespace sheet::platform
