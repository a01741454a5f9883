// Device-side GoDirect packets, written byte by byte for the simulator and for
// tests that hand packets straight to the device code: command replies, the
// information records, measurement packets, and the host's command packets as
// a device reads them. Independent of the bridge's own encoders.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/godirect_profiles.h"

namespace sim::godirect_packets {

using Packet = std::vector<std::uint8_t>;

// The first byte of every command reply (INIT's included) and of measurement packets.
inline constexpr std::uint8_t kReplyKind = 0xB8;
inline constexpr std::uint8_t kMeasurementKind = 0x20;

// A command packet as the device checks it: 0x58, a length byte equal to its
// size, and a checksum that matches.
struct CommandPacket {
  std::uint8_t sequence = 0;
  std::vector<std::uint8_t> payload;  // command byte first
};
std::optional<CommandPacket> parse_command(std::span<const std::uint8_t> packet);

// The 8-bit sum of a packet's bytes with its checksum byte (3) counted as 0.
std::uint8_t packet_sum(std::span<const std::uint8_t> packet);

// Reply to `command`: B8, length, sequence, checksum, command, status 0, record.
Packet reply(std::uint8_t command, std::uint8_t sequence, std::span<const std::uint8_t> record);
// The packet cut or zero-padded to `size` bytes, its length byte following.
Packet resized(Packet packet, std::size_t size);

// The 12-byte status record.
Packet status_record(const GoDirectProfile& profile);
// The 152-byte device-information record of a device named "<order code> <serial>".
Packet device_info_record(const GoDirectProfile& profile, std::string_view serial);
// The 148-byte sensor-information record.
Packet sensor_info_record(const GoDirectSensorProfile& sensor);

// A fixed-size text field: the text's bytes, cut to `size`, NUL-padded.
void append_text_field(Packet& out, std::string_view text, std::size_t size);
void append_u16(Packet& out, std::uint16_t value);
void append_u32(Packet& out, std::uint32_t value);
void append_u64(Packet& out, std::uint64_t value);
void append_f32(Packet& out, float value);
void append_f64(Packet& out, double value);

// Measurement packets; `values[k]` holds sample k of every listed sensor, in
// list order (sensors of the mask ascending).
Packet normal_real32(std::uint16_t mask, const std::vector<std::vector<float>>& values);
Packet wide_real32(std::uint32_t mask, const std::vector<std::vector<float>>& values);
// Types 8 (SingleChannelReal32) and 10 (AperiodicReal32).
Packet single_real32(std::uint8_t type, std::uint8_t sensor, const std::vector<float>& values);
// Types 9 (SingleChannelInt32) and 11 (AperiodicInt32).
Packet single_int32(std::uint8_t type, std::uint8_t sensor,
                    const std::vector<std::int32_t>& values);
// A StartTime (12) packet carrying a microsecond time stamp.
Packet start_time(std::uint64_t time_us);
// A measurement packet with `type` and `body` after its 5-byte header.
Packet measurement(std::uint8_t type, std::span<const std::uint8_t> body);

}  // namespace sim::godirect_packets
