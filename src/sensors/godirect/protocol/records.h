// The fixed-width information records that GoDirect replies carry from byte 6
// on (status, device information, sensor information), their text fields, and
// the sensor record that the rest of the bridge sees. Pure functions over bytes.
//
// Reading rule: fields back to back, little-endian, no gaps; bytes after the
// last field are ignored; a reply that ends before it is a decode failure whose
// text describes the missing bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/device_records.h"

namespace tavo::sensors::godirect::wire {

struct StatusInfo {
  std::uint8_t status = 0;
  std::uint8_t spare = 0;
  std::uint8_t major_version_primary_cpu = 0;
  std::uint8_t minor_version_primary_cpu = 0;
  std::uint16_t build_num_primary_cpu = 0;
  std::uint8_t major_version_secondary_cpu = 0;
  std::uint8_t minor_version_secondary_cpu = 0;
  std::uint16_t build_num_secondary_cpu = 0;
  std::uint8_t battery_level_percent = 0;
  std::uint8_t charger_state = 0;

  void fmt_debug(std::string& out) const;
  bool operator==(const StatusInfo&) const = default;
};

struct GDDeviceInfoData {
  std::array<std::uint8_t, 16> order_code{};
  std::array<std::uint8_t, 16> serial_number{};
  std::array<std::uint8_t, 32> device_name{};
  std::uint16_t manufacturer_id = 0;
  std::uint16_t manufactured_year = 0;
  std::uint8_t manufactured_month = 0;
  // The device sends the primary processor's major version between month and day.
  std::uint8_t major_version_primary_cpu = 0;
  std::uint8_t manufactured_day = 0;
  std::uint8_t minor_version_primary_cpu = 0;
  std::uint16_t build_num_primary_cpu = 0;
  std::uint8_t major_version_secondary_cpu = 0;
  std::uint8_t minor_version_secondary_cpu = 0;
  std::uint16_t build_num_secondary_cpu = 0;
  std::uint8_t addr5 = 0, addr4 = 0, addr3 = 0, addr2 = 0, addr1 = 0, addr0 = 0;
  std::uint32_t nvmem_size = 0;
  std::array<std::uint8_t, 64> device_description{};

  void fmt_debug(std::string& out) const;
  bool operator==(const GDDeviceInfoData&) const = default;
};

struct SensorInfo {
  std::uint8_t sensor_number = 0;
  std::uint8_t spare = 0;
  std::uint32_t sensor_id = 0;
  std::uint8_t numeric_meas_type = 0;
  std::uint8_t sampling_mode = 0;
  std::array<std::uint8_t, 60> sensor_description{};
  std::array<std::uint8_t, 32> sensor_unit{};
  double measurement_uncertainty = 0;
  double min_measurement = 0;
  double max_measurement = 0;
  std::uint32_t min_measurement_period = 0;
  std::uint64_t max_measurement_period = 0;
  std::uint32_t typ_measurement_period = 0;
  std::uint32_t measurement_period_granularity = 0;
  std::uint32_t mutual_exclusion_mask = 0;

  void fmt_debug(std::string& out) const;
};

inline constexpr std::size_t kStatusInfoSize = 12;
inline constexpr std::size_t kDeviceInfoDataSize = 152;
inline constexpr std::size_t kSensorInfoSize = 148;

// The record part of a reply: its bytes from offset 6 on (none for a shorter reply).
std::span<const std::uint8_t> reply_record(std::span<const std::uint8_t> reply);

std::expected<StatusInfo, std::string> decode_status_info(std::span<const std::uint8_t> record);
std::expected<GDDeviceInfoData, std::string> decode_device_info(
    std::span<const std::uint8_t> record);
std::expected<SensorInfo, std::string> decode_sensor_info(std::span<const std::uint8_t> record);

// Texts of the three text fields; they never fail.
namespace fixed_text {
// UTF-8 with invalid sequences replaced, then NULs cut from both ends.
std::string device_name(const GDDeviceInfoData& info);
// The C string of the field, or "(none)" (with the log line of util::cstr_to_string).
std::string sensor_description(const SensorInfo& info);
// The C string of the field, or "(unknown)".
std::string sensor_unit(const SensorInfo& info);
}  // namespace fixed_text

// The names a device is known by, from its device-name text.
struct DeviceNames {
  std::string product_name;  // the first white-space-separated word: the order code
  std::string serial_text;   // the whole name with every blank (U+0020) turned into "-"
  bool operator==(const DeviceNames&) const = default;
};
// None when the name holds no word (empty or only white space).
std::optional<DeviceNames> device_names(std::string_view device_name);

// A maximum period this long or longer is stored as this.
std::uint64_t cap_max_period(std::uint64_t period_us);

// The bridge's record of one sensor (texts converted, maximum period capped).
protocol::GDSensor to_gd_sensor(const SensorInfo& info);

}  // namespace tavo::sensors::godirect::wire
