// The two CRCs of Ky firmware images and boot-loader packets, table-driven.
// Header-only so that the build-time image generator shares them; pure
// functions, callable from any thread.
//
//   CRC-16/CCITT-FALSE: poly 0x1021, init 0xFFFF, no reflection, no final xor
//                       (check value over "123456789": 0x29B1)
//   CRC-32/MPEG-2:      poly 0x04C11DB7, init 0xFFFFFFFF, no reflection, no
//                       final xor (check value 0x0376E6E7)
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tavo::sensors::ky::wire {

namespace crc_detail {

constexpr std::array<std::uint16_t, 256> make_crc16_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    auto crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
    table[i] = crc;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> make_crc32_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i << 24;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    table[i] = crc;
  }
  return table;
}

inline constexpr auto kCrc16Table = make_crc16_table();
inline constexpr auto kCrc32Table = make_crc32_table();

}  // namespace crc_detail

// Continues a CRC-32/MPEG-2 run from `crc` (0xFFFFFFFF starts one).
constexpr std::uint32_t crc32_mpeg2_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes)
    crc = (crc << 8) ^ crc_detail::kCrc32Table[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

constexpr std::uint32_t crc32_mpeg2(std::span<const std::uint8_t> bytes) {
  return crc32_mpeg2_update(0xFFFFFFFFu, bytes);
}

constexpr std::uint16_t crc16_ccitt_false(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t b : bytes)
    crc = static_cast<std::uint16_t>((crc << 8) ^ crc_detail::kCrc16Table[((crc >> 8) ^ b) & 0xFF]);
  return crc;
}

}  // namespace tavo::sensors::ky::wire
