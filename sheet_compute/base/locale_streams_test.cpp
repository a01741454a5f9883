/*
 * Checks how injected regional settings shape number text, stream output and digit grouping, and
 * how text streams and binary readers and writers end or fail. Settings come from a process-wide
 * source read through the LocaleInfo and NumberPunctuation instances, so a test that changes them
 * holds a ScopedSettings for its whole body. Other tests build LocaleInfo or NumberPunctuation
 * directly from a settings value and leave the shared instances alone.
 */
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

#include "base/binary_io.h"
#include "base/locale_info.h"
#include "base/string_stream.h"
#include "platform/regional_settings.h"

namespace sheet::base {
namespace {

platform::RegionalSettings GermanLike() {
  platform::RegionalSettings s;
  s.decimalSeparator = u",";
  s.thousandsSeparator = u".";
  s.listSeparator = u";";
  s.timeClock = 1;
  return s;
}

// Installs settings for one test and restores the defaults afterwards.
class ScopedSettings {
 public:
  explicit ScopedSettings(std::optional<platform::RegionalSettings> s) {
    // The source goes in before the two resets, so instances made afterwards see the new settings.
    // The lambda holds its own copy because the parameter ends with the constructor.
    platform::SetRegionalSettingsSourceForTesting([s] { return s; });
    LocaleInfo::ResetForTesting();
    NumberPunctuation::ResetForTesting();
  }
  ~ScopedSettings() {
    platform::SetRegionalSettingsSourceForTesting({});
    // The instances must be reset here too, or a later test could still see this test's
    // punctuation.
    LocaleInfo::ResetForTesting();
    NumberPunctuation::ResetForTesting();
  }
};

TEST(LocaleInfoTest, UsEnglishDefaults) {
  const LocaleInfo& info = LocaleInfo::Instance();
  EXPECT_EQ(std::u16string(info.decimalSeparator), u".");
  EXPECT_EQ(std::u16string(info.listSeparator), u",");
  EXPECT_EQ(std::u16string(info.amDesignator), u"AM");
  EXPECT_EQ(info.shortDateFormat.View(), u"M/d/yyyy");
  EXPECT_FALSE(info.is24Hour);
  EXPECT_STREQ(info.decimalSeparatorNarrow, ".");
  EXPECT_TRUE(NumberPunctuation::Instance().HasGrouping());
  EXPECT_EQ(NumberPunctuation::Instance().GroupSizes(), std::vector<int>{3});
}

TEST(LocaleInfoTest, InjectedSettingsShapeLocaleButNotProcess) {
  ScopedSettings settings(GermanLike());
  const LocaleInfo& info = LocaleInfo::Instance();
  EXPECT_TRUE(info.is24Hour);
  OStringStream out;
  out << std::fixed << std::setprecision(2) << 1234567.5;
  EXPECT_EQ(out.Finish().View(), u"1234567,50");  // user decimal, never grouped
  std::ostringstream plain;
  plain << 3.5;
  EXPECT_EQ(plain.str(), "3.5");  // the process locale is untouched
  EXPECT_EQ(NumberPunctuation::Instance().DecimalPoint(), u',');
}

TEST(LocaleInfoTest, LocalizeNumberText) {
  const LocaleInfo info(GermanLike());
  // With false the comma becomes the list separator and the point becomes the decimal separator.
  // With true the result has a comma in the first place, and the point is still replaced.
  EXPECT_EQ(LocalizeNumberText(OVMString(u"1,234.5"), false, info).View(), u"1;234,5");
  EXPECT_EQ(LocalizeNumberText(OVMString(u"1,234.5"), true, info).View(), u"1,234,5");
  EXPECT_TRUE(LocalizeNumberText(OVMString(), true, info).IsEmpty());
}

TEST(LocaleInfoTest, UnreadableSettingsAreReported) {
  std::ostringstream messages;
  // With no settings at all the object is still built: its separators start with a zero unit, and
  // the problem is written to the given stream.
  const LocaleInfo info(std::nullopt, &messages);
  EXPECT_FALSE(info.localeInstalled);
  EXPECT_EQ(info.decimalSeparator[0], 0);
  // Without conventions the number text keeps all its characters.
  EXPECT_EQ(LocalizeNumberText(OVMString(u"1,234.5"), false, info).View(), u"1,234.5");
  EXPECT_EQ(LocalizeNumberText(OVMString(u"1,234.5"), true, info).View(), u"1.234.5");
  EXPECT_NE(messages.str().find("regional settings"), std::string::npos);
}

TEST(NumberPunctuationTest, GroupingRules) {
  platform::RegionalSettings s;
  s.decimalSeparator = u",";
  s.thousandsSeparator = u",";
  // Equal decimal and thousands separators turn grouping off, since a grouped number could not be
  // told from a fraction.
  EXPECT_FALSE(NumberPunctuation(s).HasGrouping());
  s.thousandsSeparator = u".";
  // The separators now differ, so the empty grouping string alone turns grouping off.
  s.grouping = "";
  EXPECT_FALSE(NumberPunctuation(s).HasGrouping());
  // These are the byte values 3 and 2, not the digit characters; each byte is one group size.
  s.grouping = "\3\2";
  EXPECT_TRUE(NumberPunctuation(s).HasGrouping());
  EXPECT_EQ(NumberPunctuation(s).GroupSizes(), (std::vector<int>{3, 2}));
}

TEST(StringStreamTest, FinishGivesExactText) {
  {
    OStringStream out;
    out << L"abc";
    const OVMString text = out.Finish();
    EXPECT_EQ(text.View(), u"abc");
    // The representation counts the terminator: three characters and one zero unit.
    EXPECT_EQ(text.Rep()->length, 4u);
  }
  {
    OStringStream out;
    EXPECT_TRUE(out.Finish().IsEmpty());
  }
  {
    OStringStream out;
    const std::wstring longText(1000, L'x');
    out << longText << L'\U0001F600' << 42;
    const OVMString text = out.Finish();
    // 1000 letters, two units for the surrogate pair and two digits make 1004, so the digits start
    // at index 1002. The literal needs a 32-bit wchar_t.
    EXPECT_EQ(text.Length(), 1004u);
    EXPECT_EQ(text[1000], 0xD83D);
    EXPECT_EQ(text.View().substr(1002), u"42");
  }
  {
    // Both streams share one buffer: writing goes on after the initial text, while reading starts
    // at its beginning. Finish still returns the whole text after it has been read.
    StringStreamBuf buffer(OVMString(u"start:"));
    std::wostream out(&buffer);
    out << L"more";
    std::wistream in(&buffer);
    std::wstring word;
    in >> word;
    EXPECT_EQ(word, L"start:more");
    EXPECT_EQ(buffer.Finish().View(), u"start:more");
  }
}

TEST(BinaryIoTest, StickyFailureAndLittleEndian) {
  std::stringbuf bytes;
  BinaryWriter writer(&bytes);
  writer.WriteInt32(1);
  writer.WriteByte(0xAB);
  writer.WriteInt32(-2);
  EXPECT_TRUE(writer.Good());
  // The length 9 is given because the bytes contain zeros, at which a plain C string would end.
  // The value -2 is stored as FE FF FF FF.
  EXPECT_EQ(bytes.str(), std::string("\x01\x00\x00\x00\xAB\xFE\xFF\xFF\xFF", 9));

  BinaryReader reader(&bytes);
  std::int32_t v = 0;
  std::uint8_t b = 0;
  reader.ReadInt32(&v);
  EXPECT_EQ(v, 1);
  reader.ReadByte(&b);
  EXPECT_EQ(b, 0xAB);
  reader.ReadInt32(&v);
  EXPECT_EQ(v, -2);
  // All nine bytes are used up, so this read fails. The first failing ReadByte gives 0xFF; once
  // the reader has failed, Read leaves its buffer alone and ReadByte gives 0.
  reader.ReadByte(&b);
  EXPECT_EQ(b, 0xFF);
  EXPECT_EQ(reader.State(), kStreamFailed);
  char buf[4] = {'k', 'k', 'k', 'k'};
  reader.Read(buf, 4);
  EXPECT_EQ(buf[0], 'k');
  reader.ReadByte(&b);
  EXPECT_EQ(b, 0);

  std::stringbuf shortData(std::string("\x01\x02", 2));
  BinaryReader shortReader(&shortData);
  // Two bytes cannot fill an Int32: the result is 0, neither the partial value nor the -2 left
  // from before.
  shortReader.ReadInt32(&v);
  EXPECT_EQ(shortReader.State(), kStreamFailed);
  EXPECT_EQ(v, 0);

  char storage[2];
  // The base class overflow reports end of file, so this buffer takes two bytes and refuses the
  // rest of the four-byte value.
  struct FixedBuf : std::streambuf {
    FixedBuf(char* p, std::size_t n) { setp(p, p + n); }
  } fixed(storage, sizeof(storage));
  BinaryWriter full(&fixed);
  full.WriteInt32(7);
  EXPECT_EQ(full.State(), kStreamFailed);
  full.WriteByte(1);
  EXPECT_EQ(full.State(), kStreamFailed);
}

}  // namespace
}  // namespace sheet::base
