/*
 * Frames command payloads for the device. A payload builder lays out the command bytes, and the
 * packet builder puts the header in front and fills in the checksum last. The functions share no
 * state, so the caller supplies the sequence number.
 */
#include "sensors/godirect/protocol/command_packet.h"

#include <algorithm>

#include "sensors/godirect/protocol/constants.h"
#include "util/log.h"

namespace tavo::sensors::godirect::wire {

namespace {

void append_u32_le(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

std::uint8_t checksum(std::span<const std::uint8_t> packet) {
  const std::uint8_t stored = packet.size() > 3 ? packet[3] : 0;
  const std::size_t n = packet.size() > 1 ? packet[1] : 0;
  if (n == 0) {
    if (stored != 0) TAVO_ERROR("Checksum failed!");
    return 0;
  }
  std::uint8_t sum = 0;
  // The smaller of the two sizes keeps the loop inside a packet that is shorter than its length
  // byte says.
  for (std::size_t i = 0; i < std::min(n, packet.size()); ++i) sum += packet[i];
  // Takes the stored byte back out of the sum, modulo 256. For 58 05 FD 6A 10 the sum is D4, and
  // D4 - 6A gives 6A, the same as with byte 3 at zero.
  return static_cast<std::uint8_t>(sum - stored);
}

std::vector<std::uint8_t> build_command_packet(std::span<const std::uint8_t> payload,
                                               std::uint8_t sequence) {
  std::vector<std::uint8_t> packet(payload.size() + kCommandHeaderSize, 0);
  packet[0] = kCommandMarker;
  packet[1] = static_cast<std::uint8_t>(packet.size());
  packet[2] = sequence;
  std::copy(payload.begin(), payload.end(), packet.begin() + kCommandHeaderSize);
  // Must come after the other bytes are in place, since the sum covers them and reads its count
  // from byte 1.
  packet[3] = checksum(packet);
  return packet;
}

std::vector<std::uint8_t> get_sensor_info_payload(std::uint8_t sensor_number) {
  return {command::kGetSensorInfo, sensor_number};
}

std::vector<std::uint8_t> set_measurement_period_payload(std::uint32_t period_us) {
  std::vector<std::uint8_t> payload = {command::kSetMeasurementPeriod, 0xFF, 0x00};
  append_u32_le(payload, period_us);
  payload.insert(payload.end(), 4, 0x00);
  return payload;
}

std::vector<std::uint8_t> start_measurements_payload(std::uint32_t enabled_mask) {
  std::vector<std::uint8_t> payload = {command::kStartMeasurements, 0xFF, 0x01};
  append_u32_le(payload, enabled_mask);
  payload.insert(payload.end(), 8, 0x00);
  return payload;
}

}  // namespace tavo::sensors::godirect::wire
