/*
 * Builds device-side packets and records in plain byte vectors and checks the host's commands. The
 * record builders append fields in wire order, integers low byte first, and reply() or
 * measurement() then puts a header in front and calls finish() to fill in length and checksum. The
 * masked and single-channel sample builders make a body and pass it to measurement(). No state is
 * kept between calls.
 */
#include "sim/godirect_packets.h"

#include <algorithm>
#include <bit>

namespace sim::godirect_packets {

namespace {

constexpr std::uint8_t kCommandMarker = 0x58;

// Needs a packet of at least four bytes. The length goes in first because the checksum covers it,
// and one byte holds it, so a packet may be at most 255 bytes.
void finish(Packet& packet) {
  packet[1] = static_cast<std::uint8_t>(packet.size());
  packet[3] = 0;
  packet[3] = packet_sum(packet);
}

// Body layout is mask, sample count, a zero byte, then the values sample by sample. Behind the
// 5-byte header the values start at byte 9 with a 2-byte mask and at byte 11 with a 4-byte one,
// offsets the simulator uses to work out how many samples fit.
Packet masked(std::uint8_t type, std::uint32_t mask, int mask_bytes,
              const std::vector<std::vector<float>>& values) {
  Packet body;
  for (int i = 0; i < mask_bytes; ++i) body.push_back(static_cast<std::uint8_t>(mask >> (8 * i)));
  body.push_back(static_cast<std::uint8_t>(values.size()));
  body.push_back(0);
  for (const auto& sample : values)
    for (float v : sample) append_f32(body, v);
  return measurement(type, body);
}

}  // namespace

// The sum wraps modulo 256. An empty reply to command 0x1A with sequence 1 sums B8 + 06 + 01 + 1A
// + 00 = D9.
std::uint8_t packet_sum(std::span<const std::uint8_t> packet) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < packet.size(); ++i)
    if (i != 3) sum = static_cast<std::uint8_t>(sum + packet[i]);
  return sum;
}

std::optional<CommandPacket> parse_command(std::span<const std::uint8_t> packet) {
  // Five bytes are the 4-byte header plus a command byte, so an accepted payload is never empty
  // and the simulator can take its first byte unchecked.
  if (packet.size() < 5 || packet[0] != kCommandMarker || packet[1] != packet.size() ||
      packet[3] != packet_sum(packet))
    return std::nullopt;
  return CommandPacket{packet[2], {packet.begin() + 4, packet.end()}};
}

// The header takes six bytes, which leaves 249 for the record if the length byte is to hold the
// total.
Packet reply(std::uint8_t command, std::uint8_t sequence, std::span<const std::uint8_t> record) {
  Packet packet = {kReplyKind, 0, sequence, 0, command, 0};
  packet.insert(packet.end(), record.begin(), record.end());
  finish(packet);
  return packet;
}

// The checksum byte is left as it was computed for the original size. A packet cut to 0 or 1 bytes
// has no length byte to update.
Packet resized(Packet packet, std::size_t size) {
  packet.resize(size, 0);
  if (packet.size() > 1) packet[1] = static_cast<std::uint8_t>(size);
  return packet;
}

// A text that fills the field has no NUL after it. The cut counts bytes, not characters: "°C" in
// UTF-8 takes three bytes, so a 32-byte unit field gets 29 zeros.
void append_text_field(Packet& out, std::string_view text, std::size_t size) {
  const std::size_t n = std::min(text.size(), size);
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), size - n, 0);
}

// 2023 is 0x07E7 and goes out as E7 07.
void append_u16(Packet& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void append_u32(Packet& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append_u64(Packet& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The bits of the float are sent unchanged: 1.0f is 0x3F800000 and goes out as 00 00 80 3F.
void append_f32(Packet& out, float value) { append_u32(out, std::bit_cast<std::uint32_t>(value)); }

void append_f64(Packet& out, double value) { append_u64(out, std::bit_cast<std::uint64_t>(value)); }

Packet status_record(const GoDirectProfile& profile) {
  Packet r = {0x00, 0x00, profile.firmware_major, profile.firmware_minor};
  append_u16(r, profile.firmware_build);
  r.push_back(1);  // secondary processor: major, minor, build
  r.push_back(2);
  append_u16(r, 3);
  r.push_back(100);  // battery level, percent
  r.push_back(0);    // charger state
  return r;
}

Packet device_info_record(const GoDirectProfile& profile, std::string_view serial) {
  Packet r;
  append_text_field(r, profile.order_code, 16);
  append_text_field(r, serial, 16);
  append_text_field(r, profile.order_code + " " + std::string(serial), 32);
  append_u16(r, 0x0001);  // manufacturer id
  append_u16(r, 2023);    // year
  r.push_back(5);         // month
  // The firmware bytes are interleaved with the date: month, major, day, minor at offsets 68 to
  // 71. Keep this order, as the fields have nothing but their position to tell them apart.
  r.push_back(profile.firmware_major);
  r.push_back(17);  // day
  r.push_back(profile.firmware_minor);
  append_u16(r, profile.firmware_build);
  r.push_back(1);  // secondary processor
  r.push_back(2);
  append_u16(r, 3);
  for (std::uint8_t a : {0xC4, 0x7E, 0x12, 0x34, 0x56, 0x78}) r.push_back(a);
  append_u32(r, 0x8000);  // nvmem size
  append_text_field(r, "Go Direct " + profile.description, 64);
  return r;
}

Packet sensor_info_record(const GoDirectSensorProfile& s) {
  Packet r = {s.number, 0};
  append_u32(r, s.sensor_id);
  r.push_back(s.numeric_meas_type);
  r.push_back(s.sampling_mode);
  append_text_field(r, s.description, 60);
  append_text_field(r, s.unit, 32);
  append_f64(r, s.uncertainty);
  append_f64(r, s.min);
  append_f64(r, s.max);
  append_u32(r, s.min_period_us);
  // The longest period is the one period sent in 8 bytes: a day is 86,400,000,000 µs, beyond the
  // 32-bit limit of 4,294,967,295.
  append_u64(r, s.max_period_us);
  append_u32(r, s.typ_period_us);
  append_u32(r, s.granularity);
  append_u32(r, s.exclusion_mask);
  return r;
}

Packet measurement(std::uint8_t type, std::span<const std::uint8_t> body) {
  Packet packet = {kMeasurementKind, 0, 0, 0, type};
  packet.insert(packet.end(), body.begin(), body.end());
  finish(packet);
  return packet;
}

Packet normal_real32(std::uint16_t mask, const std::vector<std::vector<float>>& values) {
  return masked(6, mask, 2, values);
}

Packet wide_real32(std::uint32_t mask, const std::vector<std::vector<float>>& values) {
  return masked(7, mask, 4, values);
}

// The three body bytes put the values at packet byte 8, which the simulator's kSingleStart relies
// on. The count is one byte.
Packet single_real32(std::uint8_t type, std::uint8_t sensor, const std::vector<float>& values) {
  Packet body = {0, sensor, static_cast<std::uint8_t>(values.size())};
  for (float v : values) append_f32(body, v);
  return measurement(type, body);
}

Packet single_int32(std::uint8_t type, std::uint8_t sensor,
                    const std::vector<std::int32_t>& values) {
  Packet body = {0, sensor, static_cast<std::uint8_t>(values.size())};
  // The conversion to unsigned keeps the two's complement bits, so -1 goes out as FF FF FF FF.
  for (std::int32_t v : values) append_u32(body, static_cast<std::uint32_t>(v));
  return measurement(type, body);
}

Packet start_time(std::uint64_t time_us) {
  Packet body;
  append_u64(body, time_us);
  return measurement(12, body);
}

}  // namespace sim::godirect_packets
