/*
 * Checks the class, kind, stored bytes and log output that classify_frame gives for a frame. One
 * table covers the text lines, with a fresh log capture for every row so that records of one row
 * cannot count for another. Separate tests cover the binary frame's display and the lazy use of
 * the sensor label.
 */
#include "sensors/ky/protocol/line_classes.h"

#include <gtest/gtest.h>

#include <optional>

#include "sim/ky_frames.h"
#include "util/log.h"

namespace tavo::sensors::ky::wire {
namespace {

using sim::bin_frame;
using sim::bytes_of;

// `message` is compared just when `level` is set; without a level the row expects no kept record.
struct ClassCase {
  std::string_view frame;
  KyFrame expected;
  std::optional<log::Level> level;  // of the one log line written (Info and above are kept)
  std::string_view message;
};

KyFrame data(KyDataKind kind, std::string_view text) { return KyDataLine{kind, bytes_of(text)}; }
KyFrame reply(KyResponseKind kind, std::string_view text) {
  return KyResponseLine{kind, bytes_of(text)};
}

TEST(LineClassesTest, EachFrameIsClassedByItsFirstByte) {
  using enum KyDataKind;
  using enum KyResponseKind;
  // In the raw literals \n is a backslash and an 'n', because quoted frames are logged with
  // escapes. The "Unknown data line" messages hold a real newline, as that text is logged
  // unquoted. The two 'S' rows without a level pin down that a near miss of the overrun line is
  // silent.
  const ClassCase cases[] = {
      {"+12,34\n", data(Sample, "+12,34\n"), {}, ""},
      {"@old\n", data(OldFormatData, "@old\n"), {}, ""},
      {"#Sampler stopped\n", data(SamplerStopped, "#Sampler stopped\n"), {}, ""},
      {"&tInStart\n", data(AsyncEvent, "&tInStart\n"), {}, ""},
      {"<OK\n", reply(CommandReply, "<OK\n"), {}, ""},
      {"=1.4.400\r\n", reply(InquiryReply, "=1.4.400\r\n"), {}, ""},
      {"*OK\n", reply(BootLoaderReply, "*OK\n"), {}, ""},
      {"^bad command\n", reply(ErrorReply, "^bad command\n"), log::Level::Error,
       R"(KySensor (KY-WOK-1) "^bad command\n")"},
      {"Serial overrun error\n", reply(SerialOverrun, "Serial overrun error\n"), log::Level::Warn,
       R"(KySensor (KY-WOK-1) "Serial overrun error\n")"},
      {"Serial overrun error\r\n", data(UnknownData, "Serial overrun error\r\n"), {}, ""},
      {"Something else\n", data(UnknownData, "Something else\n"), {}, ""},
      {"\n", data(UnknownData, "\n"), log::Level::Error,
       "KySensor (KY-WOK-1) Unknown data line \n"},
      {"x\xff~\n", data(UnknownData, "x\xff~\n"), log::Level::Error,
       "KySensor (KY-WOK-1) Unknown data line x\xEF\xBF\xBD~\n"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    EXPECT_EQ(classify_frame(bytes_of(c.frame), [] { return std::string("KY-WOK-1"); }), c.expected)
        << c.frame;
    const auto records = capture->records();
    // A Debug line falls below the capture's level, so rows such as "<OK\n" leave no record
    // although classify_frame has a log call for them.
    if (!c.level) {
      EXPECT_TRUE(records.empty()) << c.frame;
      continue;
    }
    // ASSERT stops the test here, since records[0] is read next and must exist.
    ASSERT_EQ(records.size(), 1u) << c.frame;
    EXPECT_EQ(records[0].level, *c.level) << c.frame;
    EXPECT_EQ(records[0].message, c.message);
  }
}

TEST(LineClassesTest, BinaryFramesAreDataAndShowAsByteLists) {
  const auto frame = classify_frame(bin_frame(2, {1, -1}), [] { return std::string("s"); });
  ASSERT_EQ(line_class(frame), KyLineClass::Data);
  const auto& line = std::get<KyDataLine>(frame);
  EXPECT_EQ(line.kind, KyDataKind::BinSample);
  // 126 is '~', then come version 1, channel 2, a 0, the count 2 as "2, 0", and the samples low
  // byte first: 1 as "1, 0" and -1 as "255, 255".
  EXPECT_EQ(line.display(), "[126, 1, 2, 0, 2, 0, 1, 0, 255, 255]");
  EXPECT_EQ((KyDataLine{KyDataKind::Sample, bytes_of("+1\xff\n")}.display()), "+1\xEF\xBF\xBD\n");
}

TEST(LineClassesTest, TheLabelIsOnlyAskedForWhenALineIsLogged) {
  int asked = 0;
  const SensorLabel label = [&] {
    ++asked;
    return std::string("s");
  };
  // The '+' line has no log call at all, while the '<' line has one at Debug, which is not written
  // here; neither may build the label.
  classify_frame(bytes_of("+1\n"), label);
  classify_frame(bytes_of("<OK\n"), label);
  EXPECT_EQ(asked, 0);
  // An error reply is logged at a level that is written, so the label is asked for exactly once.
  classify_frame(bytes_of("^no\n"), label);
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace tavo::sensors::ky::wire
