// Measurement packets (device to host): where a packet of each measurement
// type keeps its sensors and values. Pure functions over bytes.
//
// Packet: 0x20, total length, 2 bytes, type (offset 4), then per type:
//   NormalReal32 (6)          u16 sensor mask @5, count @7, f32 values from 9
//   WideReal32 (7)            u32 sensor mask @5, count @9, f32 values from 11
//   SingleChannelReal32 (8),
//   AperiodicReal32 (10)      sensor number @6, count @7, f32 values from 8
//   SingleChannelInt32 (9),
//   AperiodicInt32 (11)       as 8, i32 values
// The masked types list the sensors of the mask in ascending order; values
// are interleaved sample by sample: value j of listed sensor i lies at
// start + 4 i + 4 n j for n listed sensors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sensors/godirect/protocol/constants.h"

namespace tavo::sensors::godirect::wire {

struct ValueLayout {
  MeasurementType type = MeasurementType::NormalReal32;
  std::vector<std::uint8_t> sensors;  // listed sensor numbers, all below 32
  std::size_t start = 0;
  std::size_t count = 0;   // values per listed sensor
  std::size_t stride = 0;  // bytes between two values of one sensor: 4 x sensors
};

// Why a packet gives no values.
struct PacketRejection {
  enum class Reason {
    Unrecognised,  // type byte outside 6 to 14 (already logged by measurement_type_from_byte)
    WrongType,     // a known type that this decoder does not read (`type`)
    Malformed,     // too short, a mask other than the enabled one, a sensor number of 32 or
                   // more (`text` says which)
  };
  Reason reason = Reason::Malformed;
  std::optional<MeasurementType> type;
  std::string text;
};

// The layout of a float packet (types 6, 7, 8, 10) whose values all lie
// within `packet`. A masked packet must carry `enabled_mask`.
std::expected<ValueLayout, PacketRejection> float_packet_layout(
    std::span<const std::uint8_t> packet, std::uint32_t enabled_mask);
// The layout of an integer packet (types 9, 11) whose values all lie within `packet`.
std::expected<ValueLayout, PacketRejection> int_packet_layout(std::span<const std::uint8_t> packet);

// The values of listed sensor `index`, oldest first; the layout must come from
// the same packet.
std::vector<float> float_values(std::span<const std::uint8_t> packet, const ValueLayout& layout,
                                std::size_t index);
std::vector<std::int32_t> int_values(std::span<const std::uint8_t> packet,
                                     const ValueLayout& layout, std::size_t index);

}  // namespace tavo::sensors::godirect::wire
