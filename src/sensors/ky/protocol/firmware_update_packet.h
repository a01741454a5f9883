// One boot-loader packet of a Ky firmware upload: 216 bytes kept in wire order.
//
//   0  "*u"   2  0 0   4  load address (big-endian u32)   8  size (0..200)   9  0
//   10 CRC-16/CCITT-FALSE of the first `size` data bytes (big-endian)
//   12 data (valid bytes, then zeros up to 200)   212 '\n'   213 0 0   215 0
//
// `append_to` copies the bytes as stored; it cannot fail. Debug text:
// "FirmwareUpdatePacket { ADDR = 00008000, SIZE = 200, CRC16 = 0x00AB }".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sensors/ky/protocol/firmware_crc.h"
#include "util/debug_text.h"

namespace tavo::sensors::ky::wire {

class FirmwareUpdatePacket {
 public:
  static constexpr std::size_t kDataCapacity = 200;
  static constexpr std::size_t kSize = 216;

  // An empty packet (size 0) for address 0.
  FirmwareUpdatePacket();
  // A packet of `data` (at most 200 bytes; more are cut off) for `load_address`,
  // with the CRC of the data.
  FirmwareUpdatePacket(std::uint32_t load_address, std::span<const std::uint8_t> data);
  // The same with a given CRC (as the numeric value, stored big-endian).
  FirmwareUpdatePacket(std::uint32_t load_address, std::span<const std::uint8_t> data,
                       std::uint16_t crc16);

  std::uint32_t load_address() const;
  std::uint8_t size() const { return bytes_[8]; }
  std::uint16_t crc16() const;
  // The valid data bytes.
  std::span<const std::uint8_t> data() const { return {bytes_.data() + 12, size()}; }
  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }

  void append_to(std::vector<std::uint8_t>& out) const;
  void append_to(std::string& out) const;

  void fmt_debug(std::string& out) const;
  bool operator==(const FirmwareUpdatePacket&) const = default;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace tavo::sensors::ky::wire

template <>
struct fmt::formatter<tavo::sensors::ky::wire::FirmwareUpdatePacket> : tavo::util::DebugFormatter {
};
