// Fuzz target: the GoDirect packet readers that need no device.
//
// Input: the enabled sensor mask (u32, little-endian), then one packet as a
// device sends it. Runs the checksum, the three information records of a
// reply with their text fields and the sensor record, and the float and
// integer measurement layouts with their value readers and texts.
//
// Invariants: a layout lies inside its packet (every value of every listed
// sensor), lists at most 32 sensors below 32 in ascending order, and each
// sensor gives exactly `count` values; a masked float layout carries the
// enabled mask; a values text holds one entry per value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_driver.h"
#include "fuzz_log.h"
#include "sensors/godirect/protocol/command_packet.h"
#include "sensors/godirect/protocol/records.h"
#include "sensors/godirect/protocol/sample_packet.h"
#include "sensors/godirect/protocol/sample_text.h"
#include "util/log.h"

namespace {

using namespace tavo::sensors::godirect::wire;

std::size_t entries(const std::string& text) {
  return text.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), ','));
}

void check_layout(std::span<const std::uint8_t> packet, const ValueLayout& layout) {
  FUZZ_CHECK(layout.sensors.size() <= 32);
  for (std::size_t i = 0; i < layout.sensors.size(); ++i) {
    FUZZ_CHECK(layout.sensors[i] < 32);
    if (i) FUZZ_CHECK(layout.sensors[i - 1] < layout.sensors[i]);
  }
  FUZZ_CHECK(layout.stride == 4 * layout.sensors.size());
  if (layout.count > 0 && !layout.sensors.empty())
    FUZZ_CHECK(layout.start + layout.stride * (layout.count - 1) + layout.stride <= packet.size(),
               "start %zu count %zu stride %zu in %zu bytes", layout.start, layout.count,
               layout.stride, packet.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_bridge::install_log_sink();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t mask = data[0] | data[1] << 8 | data[2] << 16 | std::uint32_t{data[3]} << 24;
  const std::span<const std::uint8_t> packet(data + 4, size - 4);

  (void)checksum(packet);
  const auto record = reply_record(packet);
  (void)decode_status_info(record);
  if (const auto info = decode_device_info(record)) {
    const std::string name = fixed_text::device_name(*info);
    if (const auto names = device_names(name)) {
      FUZZ_CHECK(!names->product_name.empty());
      FUZZ_CHECK(names->serial_text.find(' ') == std::string::npos);
    }
  }
  if (const auto sensor = decode_sensor_info(record)) {
    (void)fixed_text::sensor_description(*sensor);
    (void)fixed_text::sensor_unit(*sensor);
    const std::optional<tavo::protocol::GDSensor> slot = to_gd_sensor(*sensor);
    const int decimals = value_decimals(slot);
    FUZZ_CHECK(decimals >= 0 && decimals <= kMaxDecimals);
    const auto clamped =
        clamp_values({1.0f, -1e30f, 1e30f}, 1, narrow_bound(sensor->min_measurement),
                     narrow_bound(sensor->max_measurement));
    FUZZ_CHECK(clamped.values.size() == 3);
  }

  if (const auto layout = float_packet_layout(packet, mask)) {
    check_layout(packet, *layout);
    if (layout->type == MeasurementType::NormalReal32 ||
        layout->type == MeasurementType::WideReal32) {
      std::uint32_t listed = 0;
      for (std::uint8_t s : layout->sensors) listed |= 1u << s;
      FUZZ_CHECK(listed == mask, "mask %08x listed %08x", mask, listed);
    }
    for (std::size_t i = 0; i < layout->sensors.size(); ++i) {
      GoDirectFloatValues values{layout->sensors[i], float_values(packet, *layout, i)};
      FUZZ_CHECK(values.values.size() == layout->count);
      for (int decimals : {0, 3, kMaxDecimals})
        FUZZ_CHECK(entries(values_text(values, decimals)) == values.values.size());
    }
  }
  if (const auto layout = int_packet_layout(packet)) {
    check_layout(packet, *layout);
    for (std::size_t i = 0; i < layout->sensors.size(); ++i) {
      GoDirectIntValues values{layout->sensors[i], int_values(packet, *layout, i)};
      FUZZ_CHECK(values.values.size() == layout->count);
      FUZZ_CHECK(entries(values_text(values)) == values.values.size());
    }
  }
  return 0;
}
