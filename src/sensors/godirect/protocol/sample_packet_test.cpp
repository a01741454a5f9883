/*
 * Checks which packets are accepted, where their values are read from, and how the others are
 * refused. Packets come from the simulator, or are written out byte by byte where it would not
 * produce the needed damage. Accepted packets go through a layout function and then the matching
 * value function, as in normal use. Refused ones stop at the layout, and the tests compare the
 * reason and, where it matters, the text.
 */
#include "sensors/godirect/protocol/sample_packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/godirect_packets.h"
#include "util/log.h"

namespace tavo::sensors::godirect::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace gp = sim::godirect_packets;
using Reason = PacketRejection::Reason;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every float the packets below carry is its own byte offset, so a decoded
// value names the place it was read from.
Bytes offsets_as_values(Bytes packet, std::size_t start) {
  // Overwrites the values in place and keeps the length, so the header's count stays right. start
  // must be the first value's offset for the packet's type, or the header would be overwritten.
  for (std::size_t at = start; at + 4 <= packet.size(); at += 4) {
    gp::Packet value;
    gp::append_f32(value, static_cast<float>(at));
    std::copy(value.begin(), value.end(), packet.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return packet;
}

// The outer vector is the samples and the inner one the sensors, the other way round from the
// expected values in the table below.
std::vector<std::vector<float>> zeros(std::size_t samples, std::size_t sensors) {
  return std::vector<std::vector<float>>(samples, std::vector<float>(sensors, 0.0f));
}

// The expected numbers are byte offsets. For two sensors from 9 the stride is 8, so the first
// reads 9, 17, 25 and the second 13, 21, 29. The last case has no sensors at all and must still be
// accepted, with a stride of 0.
TEST(SamplePacket, FloatLayoutsOfEachType) {
  struct Case {
    const char* name;
    Bytes packet;
    std::uint32_t enabled_mask;
    std::vector<std::uint8_t> sensors;
    std::vector<std::vector<float>> values;  // per listed sensor
  };
  const Case cases[] = {
      {"NormalReal32, sensors 1 and 2, count 3",
       offsets_as_values(gp::normal_real32(0x0006, zeros(3, 2)), 9),
       0x06,
       {1, 2},
       {{9, 17, 25}, {13, 21, 29}}},
      {"WideReal32, sensors 0 and 20, count 2",
       offsets_as_values(gp::wide_real32(0x100001, zeros(2, 2)), 11),
       0x100001,
       {0, 20},
       {{11, 19}, {15, 23}}},
      {"SingleChannelReal32, count 4",
       offsets_as_values(gp::single_real32(8, 5, {0, 0, 0, 0}), 8),
       0,
       {5},
       {{8, 12, 16, 20}}},
      {"AperiodicReal32, count 1",
       offsets_as_values(gp::single_real32(10, 31, {0}), 8),
       0,
       {31},
       {{8}}},
      {"NormalReal32, nothing enabled", gp::normal_real32(0, {}), 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = float_packet_layout(c.packet, c.enabled_mask);
    // Must be an ASSERT, because the lines after it dereference the layout.
    ASSERT_TRUE(layout.has_value()) << layout.error().text;
    EXPECT_EQ(layout->sensors, c.sensors);
    EXPECT_EQ(layout->stride, 4 * c.sensors.size());
    for (std::size_t i = 0; i < c.sensors.size(); ++i)
      EXPECT_EQ(float_values(c.packet, *layout, i), c.values[i]);
  }
}

TEST(SamplePacket, IntLayouts) {
  for (std::uint8_t type : {9, 11}) {
    // -1 and the largest 32-bit integer would not survive being read as floats or as unsigned
    // numbers.
    const Bytes packet = gp::single_int32(type, 1, {-1, 7, 2147483647});
    const auto layout = int_packet_layout(packet);
    ASSERT_TRUE(layout.has_value()) << layout.error().text;
    EXPECT_THAT(layout->sensors, ElementsAre(1));
    EXPECT_THAT(int_values(packet, *layout, 0), ElementsAre(-1, 7, 2147483647));
  }
}

// Each decoder gets the known types it does not read, among them those of the other decoder; types
// 12 to 14 are refused by both.
TEST(SamplePacket, TypesThatADecoderDoesNotRead) {
  // One body serves for all types, since the refusal comes before anything after the type byte is
  // read.
  const Bytes body = {0, 1, 0};
  for (std::uint8_t type : {9, 11, 12, 13, 14}) {
    const auto rejected = float_packet_layout(gp::measurement(type, body), 0);
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().reason, Reason::WrongType);
    EXPECT_EQ(rejected.error().type, static_cast<MeasurementType>(type));
  }
  for (std::uint8_t type : {6, 7, 8, 10, 12, 13, 14}) {
    const auto rejected = int_packet_layout(gp::measurement(type, body));
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().reason, Reason::WrongType);
  }
}

TEST(SamplePacket, UnrecognisedTypeBytesAreLoggedOnce) {
  log::ScopedCapture capture;
  // 5 and 15 lie directly outside the known range of 6 to 14; 0 and 255 are the ends of a byte.
  for (std::uint8_t type : {0, 5, 15, 255}) {
    const auto rejected = float_packet_layout(gp::measurement(type, Bytes{0, 1, 0}), 0);
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().reason, Reason::Unrecognised);
  }
  // Four packets must give exactly four warnings, so a second log line for the same packet would
  // fail here.
  EXPECT_THAT(capture->messages(log::Level::Warn),
              ElementsAre("Unrecognised response type: 0", "Unrecognised response type: 5",
                          "Unrecognised response type: 15", "Unrecognised response type: 255"));
}

// Each case breaks one rule, and the text shows which check refused it, since the reason is
// Malformed throughout.
TEST(SamplePacket, MalformedPacketsAreRejectedNotRead) {
  Bytes truncated = gp::normal_real32(0x02, zeros(3, 1));
  // Takes one byte off the last value: the header stays whole, but three values no longer fit.
  truncated.resize(truncated.size() - 1);
  Bytes overcounted = gp::single_real32(8, 1, {1, 2});
  // Byte 7 is the count of a single-sensor packet. Three values would need 8 + 4 * 3 = 20 bytes,
  // while two values fill just 16.
  overcounted[7] = 3;
  struct Case {
    const char* name;
    Bytes packet;
    std::uint32_t enabled_mask;
    const char* text;
  };
  // The cut NormalReal32 and WideReal32 headers still contain their count and lack just the byte
  // before the values, so they test the length check and not the reader's failure. The
  // single-sensor one ends before its count.
  const Case cases[] = {
      {"no type byte", {0x20, 4, 0, 0}, 0, "has no type byte"},
      {"NormalReal32 header cut", {0x20, 8, 0, 0, 6, 2, 0, 1}, 0x02, "shorter than its header"},
      {"WideReal32 header cut",
       {0x20, 10, 0, 0, 7, 2, 0, 0, 0, 1},
       0x02,
       "shorter than its header"},
      {"single-sensor header cut", {0x20, 7, 0, 0, 8, 0, 1}, 0, "shorter than its header"},
      {"values cut", truncated, 0x02, "too short for 3 values"},
      {"count beyond the values", overcounted, 0, "too short for 3 values"},
      {"mask other than the enabled one", gp::normal_real32(0x06, zeros(1, 2)), 0x02,
       "sensor mask 0x00000006 differs from the enabled mask 0x00000002"},
      {"sensor number 32", gp::single_real32(8, 32, {1}), 0, "sensor number 32 is out of range"},
      {"sensor number 255", gp::single_real32(10, 255, {1}), 0, "sensor number 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rejected = float_packet_layout(c.packet, c.enabled_mask);
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().reason, Reason::Malformed);
    EXPECT_THAT(rejected.error().text, HasSubstr(c.text));
  }
  // The integer decoder shares the sensor number check, so one case is enough to show that it is
  // reached from there.
  const auto int_rejected = int_packet_layout(gp::single_int32(9, 40, {1}));
  ASSERT_FALSE(int_rejected.has_value());
  EXPECT_EQ(int_rejected.error().reason, Reason::Malformed);
}

}  // namespace
}  // namespace tavo::sensors::godirect::wire
