/*
 * Pins down how received bytes are told apart from noise: whole or unfinished lines, binary frame
 * headers and single start bytes. The three line tests run tables of a line, a flag saying whether
 * its "\n" has arrived, and the expected verdict. Their tables overlap on purpose, since the same
 * line can be judged differently by each function: an empty line passes among binary frames but
 * fails the other two. NotYet appears just for unfinished lines, where more bytes could still
 * decide.
 */
#include "sensors/ky/protocol/frame_plausibility.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavo::sensors::ky::wire {
namespace {

// The iterator pair converts char by char, so '\xff' arrives as the byte 0xFF whether or not char
// is signed.
std::vector<std::uint8_t> line_bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(FramePlausibilityTest, LinesInABinaryFlow) {
  struct Case {
    std::string line;
    bool whole;
    Plausible expected;
  };
  // An unfinished line is refused as soon as a byte rules it out: "#Sampler st" may still become a
  // known line, "#Samplex" cannot. Length alone refuses nothing here, yet a control byte after
  // 20001 good characters still does, so the tail of a long line has to be checked too.
  const std::vector<Case> cases = {
      {"#Sampler stopped, Hardware error\n", true, Plausible::Yes},
      {"&tInStart 1200\n", true, Plausible::Yes},
      {"&tADCReadFailure 5\r\n", true, Plausible::Yes},
      {"&uunderflow 3,120\n", true, Plausible::Yes},
      {"<OK\n", true, Plausible::Yes},
      {"=1.4.400\n", true, Plausible::Yes},
      {"^bad\tcommand\n", true, Plausible::Yes},
      {"*OK\n", true, Plausible::Yes},
      {"+2,17\n", true, Plausible::Yes},
      {"Serial overrun error\n", true, Plausible::Yes},
      {"\n", true, Plausible::Yes},
      // Sample bytes after a "\n" among the samples, and line noise.
      {"#\n", true, Plausible::No},
      {"######~\n", true, Plausible::No},
      {"&tIn\n", true, Plausible::No},
      {"&x 1\n", true, Plausible::No},
      {"x\n", true, Plausible::No},
      {"=1\x01\n", true, Plausible::No},
      {std::string("<\xff\n"), true, Plausible::No},
      // Lines of any length ('+' lines of 150 values run to 600 bytes).
      {"=" + std::string(510, '1') + "\n", true, Plausible::Yes},
      {"+0," + std::string(20000, '1') + "\n", true, Plausible::Yes},
      // Lines still waiting for their "\n".
      {"#Sampler st", false, Plausible::NotYet},
      {"&tADC", false, Plausible::NotYet},
      {"#Sampler stopped, Hard", false, Plausible::NotYet},
      {"#Samplex", false, Plausible::No},
      {"+1,\x02", false, Plausible::No},
      {"~", false, Plausible::No},
      {"=" + std::string(20000, '1'), false, Plausible::NotYet},
      {"=" + std::string(20000, '1') + "\x02", false, Plausible::No},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plausible_line_in_binary_flow(line_bytes(c.line), c.whole), c.expected) << c.line;
}

TEST(FramePlausibilityTest, TextLinesOfKnownText) {
  struct Case {
    std::string line;
    bool whole;
    Plausible expected;
  };
  // No bytes at all give NotYet, so a caller may ask before anything has arrived. A line is judged
  // from its first byte: "\x94\x0b+0,1\n" fails although a good sample line sits inside it.
  const std::vector<Case> cases = {
      {"+0,512\n", true, Plausible::Yes},
      {"+" + std::string(1024, '1') + "\n", true, Plausible::Yes},
      {"&tInStart 1200\n", true, Plausible::Yes},
      {"Serial overrun error\n", true, Plausible::Yes},
      {"\n", true, Plausible::No},
      {"+0,\x80\n", true, Plausible::No},
      {"\x94\x0b+0,1\n", true, Plausible::No},
      {"&x\n", true, Plausible::No},
      {"", false, Plausible::NotYet},
      {"+" + std::string(1024, '1'), false, Plausible::NotYet},
      {"&tIn", false, Plausible::NotYet},
      {"~\x94", false, Plausible::No},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plausible_text_line(line_bytes(c.line), c.whole), c.expected) << c.line;
}

// Lines whose runs tell the sensor's stream from sample bytes: a '+' line
// has its channel and ',', an 'S' line is the overrun line.
TEST(FramePlausibilityTest, LinesOfTheSensorsStream) {
  struct Case {
    std::string line;
    bool whole;
    Plausible expected;
  };
  // The channel is one character, so the ',' must be the third byte: "+01,2\n" fails, while
  // "+0,\n" passes without a value. "+0" can still get its ',' but "+0x" no longer can. The
  // overrun line must match to the byte, so a "\r" before the "\n" refuses it.
  const std::vector<Case> cases = {
      {"+0,512\n", true, Plausible::Yes},
      {"+0,\n", true, Plausible::Yes},
      {"+0\n", true, Plausible::No},
      {"+\n", true, Plausible::No},
      {"+01,2\n", true, Plausible::No},
      {"+0", false, Plausible::NotYet},
      {"+0x", false, Plausible::No},
      {"Serial overrun error\n", true, Plausible::Yes},
      {"Serial overrun error\r\n", true, Plausible::No},
      {"Serial", false, Plausible::NotYet},
      {"Sx\n", true, Plausible::No},
      {"=1.4.400\n", true, Plausible::Yes},
      {"&tInStart 1200\n", true, Plausible::Yes},
      {"#x\n", true, Plausible::No},
      {"\n", true, Plausible::No},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plausible_sensor_line(line_bytes(c.line), c.whole), c.expected) << c.line;
}

TEST(FramePlausibilityTest, BinaryHeaders) {
  using H = std::vector<std::uint8_t>;
  // The last two header bytes hold the sample count, low byte first: 8 samples of 2 bytes after 6
  // header bytes make 22, which just fits a limit of 22.
  EXPECT_TRUE(plausible_bin_header(H{'~', 1, 0, 0, 8, 0}, 22));
  EXPECT_FALSE(plausible_bin_header(H{'~', 1, 0, 0, 8, 0}, 21));  // 6 + 16 bytes
  EXPECT_FALSE(plausible_bin_header(H{'~', 2, 0, 0, 8, 0}, 100));
  EXPECT_FALSE(plausible_bin_header(H{'#', 1, 0, 0, 8, 0}, 100));
  // Five bytes are an incomplete header and are refused, however large the limit.
  EXPECT_FALSE(plausible_bin_header(H{'~', 1, 0, 0, 8}, 100));
}

TEST(FramePlausibilityTest, FrameStarts) {
  // "\n" counts as a start because an empty line is a frame of its own. The view ends before the
  // literal's terminating NUL, so 0x00 is not among these bytes.
  for (const char c : std::string_view("~+@#&<=^*S\n"))
    EXPECT_TRUE(plausible_frame_start(static_cast<std::uint8_t>(c))) << c;
  // The loop variable is an int so that a failure prints a number instead of an unprintable
  // character; int{'x'} keeps the list to one element type.
  for (const int c : {0x00, 0x01, 0x0D, int{'x'}, int{'0'}, 0x7F, 0xFF})
    EXPECT_FALSE(plausible_frame_start(static_cast<std::uint8_t>(c))) << c;
}

}  // namespace
}  // namespace tavo::sensors::ky::wire
