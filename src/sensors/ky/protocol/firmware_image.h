// Ky firmware image files and their cutting into boot-loader packets.
//
// An image file is a 44-byte little-endian header followed by the body (the
// firmware itself):
//   0 u32 magic 0xDABBAD00   4 u8 format (3)   5 u8 major   6 u8 minor
//   7 u16 release*1000 + stage*100 + build      9 pack time (20 bytes, NUL-padded)
//   29 u8 hardware variant   30 u32 CRC-32/MPEG-2 of the body
//   34 u32 load address      38 u32 body length (at most 0x80000)
//   42 u16 CRC-16/CCITT-FALSE of bytes 0 to 41
// Pure functions and immutable values, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/bridge_error.h"
#include "sensors/ky/protocol/firmware_update_packet.h"

namespace tavo::sensors::ky::wire {

struct FirmwareFileHeader {
  static constexpr std::size_t kSize = 44;
  static constexpr std::uint32_t kMagic = 0xDABBAD00;
  static constexpr std::uint8_t kFormat = 3;
  static constexpr std::uint32_t kMaxLength = 0x80000;

  std::uint32_t header_start = 0;
  std::uint8_t file_format = 0;
  std::uint8_t fw_ver_maj = 0;
  std::uint8_t fw_ver_min = 0;
  std::uint16_t fw_ver_release = 0;
  std::array<std::uint8_t, 20> fw_pack_time{};
  std::uint8_t variant_ver = 0;
  std::uint32_t fw_crc = 0;
  std::uint32_t fw_start_address = 0;
  std::uint32_t fw_length = 0;
  std::uint16_t header_crc = 0;

  // Reads the first 44 bytes; none when fewer are given.
  static std::optional<FirmwareFileHeader> read(std::span<const std::uint8_t> bytes);
  // The 44 header bytes as stored (header_crc as held, not recomputed).
  std::array<std::uint8_t, kSize> bytes() const;

  // "FirmwareFileHeader { header_start: 3669732608, ..., fw_pack_time: [50, ...], ... }"
  void fmt_debug(std::string& out) const;
  bool operator==(const FirmwareFileHeader&) const = default;
};

// A validated image ready for upload; never changed once built.
struct FirmwareUpdate {
  FirmwareFileHeader header;
  std::vector<FirmwareUpdatePacket> packets;  // in address order
  std::uint64_t total_bytes = 0;              // sum of the packets' sizes
  std::uint32_t crc32 = 0;                    // CRC-32/MPEG-2 over every packet's valid bytes

  // Computes `total_bytes` and `crc32` from `packets`.
  static FirmwareUpdate make(FirmwareFileHeader header, std::vector<FirmwareUpdatePacket> packets);
};

// The body cut into 200-byte packets from `start_address` on, then one final
// packet of the r remaining bytes (0 <= r < 200; made also for r = 0), padded
// with r mod 8 zero bytes but never beyond the 200-byte data field.
std::vector<FirmwareUpdatePacket> cut_into_packets(std::uint32_t start_address,
                                                   std::span<const std::uint8_t> body);

// Checks the header (readable, magic, format, length bound: InvalidHeader),
// the header CRC and the body CRC (Crc), each failure logged at Error, then
// cuts the body (every byte after the header) into packets. Errors are
// SensorOpenError carrying InvalidHeader or Crc.
std::expected<FirmwareUpdate, protocol::BridgeError> parse_firmware_file(
    std::span<const std::uint8_t> file);

}  // namespace tavo::sensors::ky::wire

template <>
struct fmt::formatter<tavo::sensors::ky::wire::FirmwareFileHeader> : tavo::util::DebugFormatter {};
