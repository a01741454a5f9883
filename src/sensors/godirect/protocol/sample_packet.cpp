/*
 * Works out where a measurement packet keeps its values, then reads them out per sensor. Both
 * layout functions take the type byte through type_of, turn away types they do not handle, and
 * leave the header to layout_of. That function checks the packet's length once for all values, and
 * float_values and int_values rely on it: they read without reporting errors, so they need the
 * same packet the layout was made from.
 */
#include "sensors/godirect/protocol/sample_packet.h"

#include <fmt/format.h>

#include "sensors/godirect/protocol/le_reader.h"

namespace tavo::sensors::godirect::wire {

namespace {

constexpr std::size_t kTypeOffset = 4;

// Leaves the type empty; what is known about the packet goes into the text.
std::unexpected<PacketRejection> malformed(std::string text) {
  return std::unexpected(
      PacketRejection{PacketRejection::Reason::Malformed, std::nullopt, std::move(text)});
}

// Bit n stands for sensor n, lowest first, which is also the order of the values within a sample.
// 0x100001 gives sensors 0 and 20; a mask of 0 gives an empty list.
std::vector<std::uint8_t> sensors_of_mask(std::uint32_t mask) {
  std::vector<std::uint8_t> sensors;
  for (std::uint8_t n = 0; n < kMaxSensors; ++n)
    if (mask & (std::uint32_t{1} << n)) sensors.push_back(n);
  return sensors;
}

// Reads the header of `type` from offset 5 and checks that every value fits.
std::expected<ValueLayout, PacketRejection> layout_of(std::span<const std::uint8_t> packet,
                                                      MeasurementType type,
                                                      std::uint32_t enabled_mask) {
  ValueLayout layout;
  layout.type = type;
  // Needs at least 5 bytes, which type_of has ensured before this is called. With exactly 5 the
  // reader starts empty and its reads fail.
  LeReader header(packet.subspan(kTypeOffset + 1));
  std::uint32_t mask = 0;
  switch (type) {
    case MeasurementType::NormalReal32:
      mask = header.u16();
      layout.count = header.u8();
      // The header reads end at offset 8, so the byte there is passed over. The wide form likewise
      // skips offset 10.
      layout.start = 9;
      break;
    case MeasurementType::WideReal32:
      mask = header.u32();
      layout.count = header.u8();
      layout.start = 11;
      break;
    // The callers let just the single-sensor types 8 to 11 get here, float and integer alike, as
    // their headers are the same.
    default:
      // Discards byte 5 to bring the reader to the sensor number at 6.
      header.u8();
      layout.sensors.push_back(header.u8());
      layout.count = header.u8();
      layout.start = 8;
      break;
  }
  // Both tests are needed: an 8-byte NormalReal32 packet has all its header fields but ends before
  // offset 9, where values start.
  if (!header.ok() || packet.size() < layout.start)
    return malformed(fmt::format("{} packet of {} bytes is shorter than its header",
                                 measurement_type_name(type), packet.size()));
  if (type == MeasurementType::NormalReal32 || type == MeasurementType::WideReal32) {
    // With another mask the values would be assigned to the wrong sensors, so the packet is
    // refused even if its length fits.
    if (mask != enabled_mask)
      return malformed(fmt::format("sensor mask 0x{:08x} differs from the enabled mask 0x{:08x}",
                                   mask, enabled_mask));
    layout.sensors = sensors_of_mask(mask);
  } else if (layout.sensors.front() >= kMaxSensors) {
    return malformed(fmt::format("sensor number {} is out of range", layout.sensors.front()));
  }
  layout.stride = 4 * layout.sensors.size();
  // Two sensors with three values each, starting at 9: stride 8, so 9 + 8 * 3 = 33 bytes. Without
  // sensors the stride is 0 and the header alone is enough. Extra bytes at the end are accepted.
  const std::size_t needed = layout.start + layout.stride * layout.count;
  if (packet.size() < needed)
    return malformed(fmt::format("{} packet of {} bytes is too short for {} values ({} bytes)",
                                 measurement_type_name(type), packet.size(), layout.count, needed));
  return layout;
}

// Has to run before layout_of, which depends on this length check.
std::expected<MeasurementType, PacketRejection> type_of(std::span<const std::uint8_t> packet) {
  if (packet.size() <= kTypeOffset)
    return malformed(fmt::format("packet of {} bytes has no type byte", packet.size()));
  const auto type = measurement_type_from_byte(packet[kTypeOffset]);
  if (!type) return std::unexpected(PacketRejection{PacketRejection::Reason::Unrecognised, {}, {}});
  return *type;
}

std::unexpected<PacketRejection> wrong_type(MeasurementType type) {
  return std::unexpected(PacketRejection{PacketRejection::Reason::WrongType, type, {}});
}

template <typename T, typename Read>
std::vector<T> values_of(std::span<const std::uint8_t> packet, const ValueLayout& layout,
                         std::size_t index, Read read) {
  std::vector<T> values;
  // An index beyond the listed sensors gives an empty result instead of another sensor's values.
  if (index >= layout.sensors.size()) return values;
  values.reserve(layout.count);
  for (std::size_t j = 0; j < layout.count; ++j) {
    // Starts a new reader at each value, since one sensor's values are a stride apart. With start
    // 9 and stride 8, index 1 and j = 2 give 9 + 4 + 16 = 29.
    LeReader value(packet.subspan(layout.start + 4 * index + j * layout.stride));
    values.push_back(read(value));
  }
  return values;
}

}  // namespace

// Known types outside this list, including the integer ones, are reported as WrongType before
// their header is looked at.
std::expected<ValueLayout, PacketRejection> float_packet_layout(
    std::span<const std::uint8_t> packet, std::uint32_t enabled_mask) {
  const auto type = type_of(packet);
  if (!type) return std::unexpected(type.error());
  switch (*type) {
    case MeasurementType::NormalReal32:
    case MeasurementType::WideReal32:
    case MeasurementType::SingleChannelReal32:
    case MeasurementType::AperiodicReal32:
      return layout_of(packet, *type, enabled_mask);
    default:
      return wrong_type(*type);
  }
}

std::expected<ValueLayout, PacketRejection> int_packet_layout(
    std::span<const std::uint8_t> packet) {
  const auto type = type_of(packet);
  if (!type) return std::unexpected(type.error());
  if (*type != MeasurementType::SingleChannelInt32 && *type != MeasurementType::AperiodicInt32)
    return wrong_type(*type);
  // The mask argument has no effect for these two types, because layout_of compares it for the
  // masked types alone.
  return layout_of(packet, *type, 0);
}

// The index is a position in layout.sensors, not a sensor number: with sensors 0 and 20 listed,
// sensor 20 has index 1.
std::vector<float> float_values(std::span<const std::uint8_t> packet, const ValueLayout& layout,
                                std::size_t index) {
  return values_of<float>(packet, layout, index, [](LeReader& r) { return r.f32(); });
}

std::vector<std::int32_t> int_values(std::span<const std::uint8_t> packet,
                                     const ValueLayout& layout, std::size_t index) {
  return values_of<std::int32_t>(packet, layout, index, [](LeReader& r) { return r.i32(); });
}

}  // namespace tavo::sensors::godirect::wire
