// Device and status records carried by client events.
//
// Plain values that own their texts and lists; the device threads and the
// command handler fill them directly. Each record has
//   void fmt_debug(std::string& out) const;   // debug text (name { fields })
//   void write_json(std::string& out) const;  // compact JSON object, fields in order
// and `write_members(json::ObjectWriter&)` for writers that put the fields into
// an object they opened themselves (the events put "type" first). An absent
// optional value is written as null, except DeviceInfo's two optional records,
// whose keys are then left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_writer.h"
#include "util/debug_text.h"

namespace tavo::protocol {

// State of the Dravon USB driver. JSON: {"type":"<name>"}; debug: the bare name.
enum class DriverStatus : std::uint8_t {
  Installed = 0,
  NotInstalled = 1,
  NotChecked = 2,
  NotRequired = 3
};

std::string_view driver_status_name(DriverStatus status);
void fmt_debug(std::string& out, DriverStatus status);
void write_json(std::string& out, DriverStatus status);

struct FWVersion {
  std::uint8_t maj = 0;
  std::uint8_t min = 0;
  std::uint8_t release = 0;
  std::uint8_t stage = 0;
  std::uint8_t build = 0;
  std::optional<std::string> pack_time;

  void fmt_debug(std::string& out) const;
  void write_members(json::ObjectWriter& w) const;
  void write_json(std::string& out) const;
  bool operator==(const FWVersion&) const = default;
};

struct AnalogOutChannelStatus {
  std::uint8_t channel = 0;
  std::optional<std::string> gain_list;
  std::optional<std::int32_t> gain_id;
  std::optional<std::string> label;
  std::optional<std::uint16_t> flags;

  void fmt_debug(std::string& out) const;
  void write_members(json::ObjectWriter& w) const;
  void write_json(std::string& out) const;
  bool operator==(const AnalogOutChannelStatus&) const = default;
};

struct AnalogOutStatus {
  std::uint32_t num_channels = 0;
  std::vector<AnalogOutChannelStatus> channels;

  void fmt_debug(std::string& out) const;
  void write_members(json::ObjectWriter& w) const;
  void write_json(std::string& out) const;
  bool operator==(const AnalogOutStatus&) const = default;
};

struct AnalogOutSamplerChannelStatus {
  std::uint8_t channel = 0;
  std::optional<bool> is_enabled;

  void fmt_debug(std::string& out) const;
  void write_members(json::ObjectWriter& w) const;
  void write_json(std::string& out) const;
  bool operator==(const AnalogOutSamplerChannelStatus&) const = default;
};

struct AnalogOutSamplerStatus {
  std::optional<std::uint32_t> sampler_interval;
  std::optional<std::string> sampler_interval_list;
  std::optional<std::uint32_t> sampler_buffer_size;
  std::vector<AnalogOutSamplerChannelStatus> channels;

  void fmt_debug(std::string& out) const;
  void write_members(json::ObjectWriter& w) const;
  void write_json(std::string& out) const;
  bool operator==(const AnalogOutSamplerStatus&) const = default;
};

struct DeviceStaticInfo {
  std::optional<std::uint32_t> offset_time;
  std::optional<AnalogOutStatus> out_analog_status;
  std::optional<AnalogOutSamplerStatus> out_analog_sampler_status;

  void fmt_debug(std::string& out) const;
  void write_members(json::ObjectWriter& w) const;
  void write_json(std::string& out) const;
  bool operator==(const DeviceStaticInfo&) const = default;
};

// What a Ky sensor reports about itself.
struct KySensorInfo {
  FWVersion firmware_version;
  FWVersion bootloader_version;
  std::uint8_t hardware_variant = 0;
  std::optional<DeviceStaticInfo> device_static_info;

  void fmt_debug(std::string& out) const;
  void write_members(json::ObjectWriter& w) const;
  void write_json(std::string& out) const;
  bool operator==(const KySensorInfo&) const = default;
};

// One sensor channel of a GoDirect device.
struct GDSensor {
  std::int8_t sensor_number = 0;
  std::uint32_t sensor_id = 0;
  std::uint8_t numeric_meas_type = 0;
  std::uint8_t sampling_mode = 0;
  std::string sensor_description;
  std::string sensor_unit;
  double measurement_uncertainty = 0;
  double min_measurement = 0;
  double max_measurement = 0;
  std::uint32_t min_measurement_period = 0;
  std::uint64_t max_measurement_period = 0;
  std::uint32_t typ_measurement_period = 0;
  std::uint32_t measurement_period_granularity = 0;
  std::uint32_t mutual_exclusion_mask = 0;

  void fmt_debug(std::string& out) const;
  void write_members(json::ObjectWriter& w) const;
  void write_json(std::string& out) const;
  bool operator==(const GDSensor&) const = default;
};

// One measurement mode of a GoDirect device.
struct GDMode {
  std::string mode_name;
  bool current = false;
  bool default_ = false;  // JSON and debug name: "default"
  std::vector<GDSensor> sensors;

  void fmt_debug(std::string& out) const;
  void write_members(json::ObjectWriter& w) const;
  void write_json(std::string& out) const;
  bool operator==(const GDMode&) const = default;
};

struct GoDirectModesInfo {
  std::string device_instance_id;
  std::string serial_number;
  std::string device_name;
  std::vector<GDMode> modes;
  bool sampling = false;
  std::optional<std::string> error;

  void fmt_debug(std::string& out) const;
  void write_members(json::ObjectWriter& w) const;
  // With `with_type`, "type":"GoDirectModesInfo" comes first (the event form);
  // without it, the form used inside DeviceInfo.
  void serialize(std::string& out, bool with_type) const;
  void write_json(std::string& out) const { serialize(out, false); }
  bool operator==(const GoDirectModesInfo&) const = default;
};

// One sensor's state as clients see it.
struct DeviceInfo {
  std::string device_instance_id;
  std::string serial_number;
  std::string device_name;
  std::uint32_t device_number = 0;
  bool sampling = false;
  std::optional<std::uint32_t> sample_period_us;
  std::optional<std::string> error;
  bool firmware_updating = false;
  bool firmware_update_required = false;
  std::optional<std::uint8_t> usb_root_hub;
  std::optional<KySensorInfo> kysensor_info;        // Ky sensors; key left out when absent
  std::optional<GoDirectModesInfo> godirect_modes;  // GoDirect sensors; key left out when absent

  void fmt_debug(std::string& out) const;
  void write_members(json::ObjectWriter& w) const;
  void write_json(std::string& out) const;
  bool operator==(const DeviceInfo&) const = default;
};

// The bridge's counters. The event pump overwrites events_transmitted,
// sample_bytes_sent and clients_connected just before it writes the event.
struct TAVoStatus {
  std::string tavo_version;
  std::uint32_t commands_received = 0;
  std::uint32_t events_transmitted = 0;
  std::uint64_t sample_bytes_sent = 0;
  std::uint32_t clients_connected = 0;
  std::uint64_t tavo_uptime_seconds = 0;
  std::uint32_t devices_connected = 0;
  std::uint32_t device_disconnects = 0;
  std::uint32_t device_restarts = 0;

  void fmt_debug(std::string& out) const;
  void write_members(json::ObjectWriter& w) const;
  void write_json(std::string& out) const;
  bool operator==(const TAVoStatus&) const = default;
};

// One sensor's start offset.
struct TimeOffset {
  std::string sensor_id;
  std::uint32_t offset_us = 0;
  std::uint32_t samples_n = 0;
  std::uint32_t pad_samples_n = 0;

  void fmt_debug(std::string& out) const;
  void write_members(json::ObjectWriter& w) const;
  void write_json(std::string& out) const;
  bool operator==(const TimeOffset&) const = default;
};

// One channel of a TimeSeriesData event; `values` are opaque bytes, written as numbers.
struct Samples {
  std::int8_t channel = 0;
  std::vector<std::uint8_t> values;

  void fmt_debug(std::string& out) const;
  void write_members(json::ObjectWriter& w) const;
  void write_json(std::string& out) const;
  bool operator==(const Samples&) const = default;
};

// One channel of a BinTimeSeriesData event: the payload of a binary sample frame.
struct I16Samples {
  std::int8_t channel = 0;
  std::vector<std::uint8_t> bytes;

  void fmt_debug(std::string& out) const;
  void write_members(json::ObjectWriter& w) const;
  void write_json(std::string& out) const;
  bool operator==(const I16Samples&) const = default;
};

// Decoded values of one GoDirect sensor (log text only).
struct GoDirectFloatValues {
  std::int8_t sensor_number = 0;
  std::vector<float> values;

  void fmt_debug(std::string& out) const;
  bool operator==(const GoDirectFloatValues&) const = default;
};

}  // namespace tavo::protocol

template <>
struct fmt::formatter<tavo::protocol::DriverStatus> : tavo::util::DebugFormatter {};
template <>
struct fmt::formatter<tavo::protocol::FWVersion> : tavo::util::DebugFormatter {};
template <>
struct fmt::formatter<tavo::protocol::KySensorInfo> : tavo::util::DebugFormatter {};
template <>
struct fmt::formatter<tavo::protocol::DeviceInfo> : tavo::util::DebugFormatter {};
template <>
struct fmt::formatter<tavo::protocol::TAVoStatus> : tavo::util::DebugFormatter {};
template <>
struct fmt::formatter<tavo::protocol::TimeOffset> : tavo::util::DebugFormatter {};
template <>
struct fmt::formatter<tavo::protocol::GoDirectModesInfo> : tavo::util::DebugFormatter {};
template <>
struct fmt::formatter<tavo::protocol::GDSensor> : tavo::util::DebugFormatter {};
template <>
struct fmt::formatter<tavo::protocol::GDMode> : tavo::util::DebugFormatter {};
template <>
struct fmt::formatter<tavo::protocol::GoDirectFloatValues> : tavo::util::DebugFormatter {};
