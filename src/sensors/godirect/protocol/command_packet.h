// Command packets (host to device): marker, length, sequence number and
// checksum in front of a command payload, and the payloads of the commands
// that take parameters. Pure functions over bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavo::sensors::godirect::wire {

// The 8-bit sum of the first N bytes of `packet`, N being byte 1, with byte 3
// (the checksum's own place) counted as 0. N = 0 gives 0 and logs Error
// "Checksum failed!" when byte 3 is not 0. Bytes that N names beyond the end of
// a short packet, and a packet shorter than 4 bytes, count as 0.
std::uint8_t checksum(std::span<const std::uint8_t> packet);

// The packet for `payload` with sequence number `sequence`:
// 58, length, sequence, checksum, payload. The length byte holds the low 8 bits.
std::vector<std::uint8_t> build_command_packet(std::span<const std::uint8_t> payload,
                                               std::uint8_t sequence);

// The next sequence number: `counter` decremented with wrap-around (0x00 -> 0xFF).
constexpr std::uint8_t next_sequence(std::uint8_t counter) {
  return static_cast<std::uint8_t>(counter - 1);
}

// 50 nn
std::vector<std::uint8_t> get_sensor_info_payload(std::uint8_t sensor_number);
// 1B FF 00, the period as u32 little-endian, 00 00 00 00
std::vector<std::uint8_t> set_measurement_period_payload(std::uint32_t period_us);
// 18 FF 01, the mask as u32 little-endian, eight bytes 00
std::vector<std::uint8_t> start_measurements_payload(std::uint32_t enabled_mask);

}  // namespace tavo::sensors::godirect::wire
