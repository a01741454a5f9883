// Fixed values of the GoDirect packet protocol: packet markers, command
// payloads, measurement types and the limits that the device code keeps to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/debug_text.h"

namespace tavo::sensors::godirect::wire {

// First byte of a command packet (host to device).
inline constexpr std::uint8_t kCommandMarker = 0x58;
// First byte of the device's answer to INIT.
inline constexpr std::uint8_t kInitReplyKind = 0xB8;
// First byte of a measurement packet (device to host).
inline constexpr std::uint8_t kMeasurementKind = 0x20;
// A command packet is its payload behind a 4-byte header.
inline constexpr std::size_t kCommandHeaderSize = 4;
// Replies carry their record from this offset on.
inline constexpr std::size_t kReplyRecordOffset = 6;
// Reads a command that awaits a reply may take, each with the transport's
// time-out: together the reply's time-out.
inline constexpr int kReplyAttempts = 3;

// Command bytes (the first payload byte).
namespace command {
inline constexpr std::uint8_t kInit = 0x1A;
inline constexpr std::uint8_t kGetStatus = 0x10;
inline constexpr std::uint8_t kGetDeviceInfo = 0x55;
inline constexpr std::uint8_t kGetAvailableSensorMask = 0x51;
inline constexpr std::uint8_t kGetSensorInfo = 0x50;
inline constexpr std::uint8_t kGetDefaultSensorMask = 0x56;
inline constexpr std::uint8_t kSetMeasurementPeriod = 0x1B;
inline constexpr std::uint8_t kStartMeasurements = 0x18;
inline constexpr std::uint8_t kStopMeasurements = 0x19;
inline constexpr std::uint8_t kDisconnect = 0x54;
}  // namespace command

// The INIT payload, a constant of the protocol.
inline constexpr std::array<std::uint8_t, 21> kInitPayload = {
    0x1A, 0xA5, 0x4A, 0x06, 0x49, 0x07, 0x48, 0x08, 0x47, 0x09, 0x46,
    0x0A, 0x45, 0x0B, 0x44, 0x0C, 0x43, 0x0D, 0x42, 0x0E, 0x41};
inline constexpr std::array<std::uint8_t, 7> kStopMeasurementsPayload = {0x19, 0xFF, 0x00, 0xFF,
                                                                         0xFF, 0xFF, 0xFF};

// Sensor numbers run from 0 to 31: one bit each in a 32-bit mask.
inline constexpr std::size_t kMaxSensors = 32;
// Periods are in microseconds.
inline constexpr std::uint32_t kDefaultMeasurementPeriodUs = 20000;
inline constexpr std::uint64_t kMaxMeasurementPeriodCapUs = 300'000'000;

// Exact reply sizes that the records need.
inline constexpr std::size_t kDeviceInfoReplySize = 158;

// The type byte (offset 4) of a measurement packet; values are the wire values.
enum class MeasurementType : std::uint8_t {
  NormalReal32 = 6,
  WideReal32 = 7,
  SingleChannelReal32 = 8,
  SingleChannelInt32 = 9,
  AperiodicReal32 = 10,
  AperiodicInt32 = 11,
  StartTime = 12,
  Dropped = 13,
  Period = 14,
};

// "NormalReal32", ... "Period".
std::string_view measurement_type_name(MeasurementType type);
void fmt_debug(std::string& out, MeasurementType type);

// The measurement type of a type byte; a byte outside 6 to 14 gives none and
// logs Warn "Unrecognised response type: <byte>".
std::optional<MeasurementType> measurement_type_from_byte(std::uint8_t byte);

}  // namespace tavo::sensors::godirect::wire
