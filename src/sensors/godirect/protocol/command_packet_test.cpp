/*
 * Checks command packets byte for byte, from whole packets down to the checksum and the payloads
 * with parameters. The expected bytes are written out in full, so a change in layout, byte order
 * or summing shows up as a mismatch. The checksum cases also cover packets that the builder would
 * not make, such as short ones or a zero length.
 */
#include "sensors/godirect/protocol/command_packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sensors/godirect/protocol/constants.h"
#include "util/log.h"

namespace tavo::sensors::godirect::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The counter starts at FF and is decremented before use, so the first packet carries FE and the
// second FD. INIT has 21 payload bytes and 4 of header, hence length 19 hex.
TEST(CommandPacket, FirstPacketsOfADevice) {
  std::uint8_t counter = 0xFF;
  counter = next_sequence(counter);
  EXPECT_EQ(build_command_packet(kInitPayload, counter),
            (Bytes{0x58, 0x19, 0xFE, 0x3F, 0x1A, 0xA5, 0x4A, 0x06, 0x49, 0x07, 0x48, 0x08, 0x47,
                   0x09, 0x46, 0x0A, 0x45, 0x0B, 0x44, 0x0C, 0x43, 0x0D, 0x42, 0x0E, 0x41}));
  counter = next_sequence(counter);
  const Bytes get_status = {command::kGetStatus};
  EXPECT_EQ(build_command_packet(get_status, counter), (Bytes{0x58, 0x05, 0xFD, 0x6A, 0x10}));
}

TEST(CommandPacket, SequenceWrapsAfter256Packets) {
  std::uint8_t counter = 0xFF;
  std::vector<std::uint8_t> seen;
  for (int i = 0; i < 256; ++i) seen.push_back(counter = next_sequence(counter));
  EXPECT_EQ(seen[0], 0xFE);
  // Entry i holds the counter after i + 1 steps: 255 steps down from FF reach 00, and the 256th
  // wraps to FF.
  EXPECT_EQ(seen[254], 0x00);
  EXPECT_EQ(seen[255], 0xFF);
}

TEST(CommandPacket, ChecksumCountsTheFirstNBytesWithoutItsOwnPlace) {
  struct Case {
    Bytes packet;
    std::uint8_t sum;
  };
  // Worked sums: 58 + 05 + FD + 10 is 16A, kept as 6A. With N = 4 the 10 drops out, leaving 59. FF
  // + 03 + FF is 201, kept as 01.
  const Case cases[] = {
      {{0x58, 0x05, 0xFD, 0x00, 0x10}, 0x6A},
      {{0x58, 0x05, 0xFD, 0x6A, 0x10}, 0x6A},  // its own byte counts as 0
      {{0x58, 0x04, 0xFD, 0x00, 0x10}, 0x59},  // only N bytes count
      {{0x58, 0x06, 0xFD, 0x00, 0x10}, 0x6B},  // N beyond a short packet
      {{0xFF, 0x03, 0xFF, 0x00, 0xFF}, 0x01},  // modulo 256
      {{0x58}, 0x00},                          // no length byte
  };
  for (const auto& c : cases)
    EXPECT_EQ(checksum(c.packet), c.sum) << ::testing::PrintToString(c.packet);
}

TEST(CommandPacket, ZeroLengthChecksumIsZeroAndComplainsOnlyAboutAStoredSum) {
  log::ScopedCapture capture;
  EXPECT_EQ(checksum(Bytes{0x58, 0x00, 0x01, 0x00, 0x10}), 0);
  // Checked between the two calls because one capture spans both, and the second call adds its
  // line.
  EXPECT_THAT(capture->messages(log::Level::Error), IsEmpty());
  EXPECT_EQ(checksum(Bytes{0x58, 0x00, 0x01, 0x07, 0x10}), 0);
  EXPECT_THAT(capture->messages(log::Level::Error), ElementsAre("Checksum failed!"));
}

TEST(CommandPacket, ParameterPayloads) {
  EXPECT_EQ(get_sensor_info_payload(31), (Bytes{0x50, 31}));
  EXPECT_EQ(set_measurement_period_payload(0x12345678),
            (Bytes{0x1B, 0xFF, 0x00, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}));
  EXPECT_EQ(start_measurements_payload(5),
            (Bytes{0x18, 0xFF, 0x01, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_THAT(kStopMeasurementsPayload, ElementsAre(0x19, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF));
}

}  // namespace
}  // namespace tavo::sensors::godirect::wire
