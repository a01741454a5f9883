/*
 * Checks the stored layout byte by byte, once for a full packet with a given CRC and once for a
 * short one that computes its own.
 */
#include "sensors/ky/protocol/firmware_update_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "util/debug_text.h"

namespace tavo::sensors::ky::wire {
namespace {

TEST(FirmwareUpdatePacket, WireBytes) {
  std::vector<std::uint8_t> data(200);
  // The values 0 to 199 are all different, so a shifted or repeated byte would be noticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  const FirmwareUpdatePacket packet(0x8000, data, 0xAB);
  // The byte already in the vector shows that append_to adds to the end and keeps what was there;
  // offsets into out are therefore one higher than in the packet.
  std::vector<std::uint8_t> out{0xEE};
  packet.append_to(out);
  ASSERT_EQ(out.size(), 1u + 216u);
  const std::vector<std::uint8_t> head(out.begin() + 1, out.begin() + 13);
  EXPECT_EQ(head, (std::vector<std::uint8_t>{0x2A, 0x75, 0, 0, 0, 0, 0x80, 0, 0xC8, 0, 0, 0xAB}));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + 13));
  const std::vector<std::uint8_t> tail(out.end() - 4, out.end());
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{0x0A, 0, 0, 0}));
  EXPECT_EQ(util::debug_text(packet),
            "FirmwareUpdatePacket { ADDR = 00008000, SIZE = 200, CRC16 = 0x00AB }");
}

TEST(FirmwareUpdatePacket, ShortPacketCarriesItsCrcAndZeroPadding) {
  const std::vector<std::uint8_t> data = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // Four different address bytes, the top one above 0x7F, reveal a wrong byte order or a sign
  // error.
  const FirmwareUpdatePacket packet(0xDEADBEEF, data);
  EXPECT_EQ(packet.crc16(), 0x29B1);  // CRC-16/CCITT-FALSE check value
  EXPECT_EQ(packet.size(), 9);
  EXPECT_EQ(packet.load_address(), 0xDEADBEEFu);
  // Offset 21 is 12 + 9, the first byte after the data.
  EXPECT_EQ(packet.bytes()[21], 0);
  EXPECT_EQ(packet.bytes()[212], 0x0A);
  EXPECT_EQ(fmt::format("{}", packet),
            "FirmwareUpdatePacket { ADDR = deadbeef, SIZE = 9, CRC16 = 0x29B1 }");
}

}  // namespace
}  // namespace tavo::sensors::ky::wire
