// GdDevice: the command session with one connected GoDirect device, over its
// transport (the packets themselves are in sensors/godirect/protocol/). The
// device thread that owns it is GoDirectDevice (godirect_device.h).
//
// `GdDevice::init` runs the set-up dialogue over the device's transport (taken
// over) and returns the object ready; it exists only in that state. Every
// command goes through `send_command`, which numbers and checksums it. The
// object then chooses sensors and the measurement period, starts and stops
// measurements and reads the device's measurement packets.
//
// One device thread owns the object and calls everything on it; nothing is
// locked. Destroying it sends DISCONNECT, then closes the transport. A moved-
// from object holds no transport and sends nothing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/bridge_error.h"
#include "protocol/device_records.h"
#include "sensors/godirect/protocol/constants.h"
#include "sensors/godirect/protocol/gd_measurement.h"
#include "sensors/godirect/protocol/records.h"
#include "transport/device_labels.h"
#include "transport/sensor_transport.h"
#include "util/clock.h"

namespace tavo::sensors::godirect::driver {

template <typename T>
using GdResult = std::expected<T, protocol::BridgeError>;
using Bytes = transport::SensorTransport::Bytes;
// Slot n holds sensor number n, when the device has it.
using SensorTable = std::array<std::optional<protocol::GDSensor>, wire::kMaxSensors>;

// The measurement periods that the enabled sensors allow, in microseconds:
// the smallest minimum and the largest (capped) maximum of the enabled
// sensors with a filled slot; 4294967295 and 0 when none counts.
struct PeriodBounds {
  std::uint32_t lo = 0xFFFFFFFF;
  std::uint32_t hi = 0;
  bool operator==(const PeriodBounds&) const = default;
};

class GdDevice {
 public:
  // Set-up: INIT, status, device information, identity and device number
  // (from `labels`), available sensors and their information. Any failure
  // after the object exists sends DISCONNECT before the error is returned.
  // `clock` (which must outlive the object) times the sample gathering.
  static GdResult<GdDevice> init(
      std::unique_ptr<transport::SensorTransport> transport,
      util::Clock& clock = util::steady_clock(),
      transport::DeviceLabels& labels = transport::device_labels::table());

  GdDevice(GdDevice&& other) noexcept;
  GdDevice& operator=(GdDevice&&) = delete;
  GdDevice(const GdDevice&) = delete;
  GdDevice& operator=(const GdDevice&) = delete;
  ~GdDevice();

  // ---- commands
  // Sends `payload` as the next command packet and returns the first non-empty
  // packet that arrives (up to 3 reads when `awaits_reply`, else 1); empty when
  // no reply was awaited and none came.
  GdResult<Bytes> send_command(std::span<const std::uint8_t> payload, bool awaits_reply);
  // Sends DISCONNECT and clears the connected flag; failures are only logged.
  void disconnect();
  // GET_DEVICE_INFO; packets of other lengths than the reply's 158 bytes are
  // discarded (at most 16 of them).
  GdResult<wire::GDDeviceInfoData> get_device_info();

  // ---- configuration
  // The instance id of the transport's identity.
  std::string name() const;
  // The largest typical period of the enabled sensors with a filled slot.
  std::optional<std::uint32_t> typical_period() const;
  PeriodBounds period_bounds() const;
  // Clamps `period_us` into the period bounds (with a Warn line) and sends it;
  // a clamped period of 0 is refused with InvalidParameters and nothing is sent.
  GdResult<void> set_measurement_period(std::uint32_t period_us);
  GdResult<void> start_measurements();
  GdResult<void> stop_measurements();
  // Enables the device's default sensors.
  GdResult<void> enable_default_mask();
  // Enables the sensors of `requested_mask`: InvalidParameters for a sensor that
  // is not available or that an accepted sensor excludes.
  GdResult<void> enable_sensors(std::uint32_t requested_mask);
  // A copy of every filled slot, in slot order.
  std::vector<protocol::GDSensor> sensor_list() const;
  // Numbers of the enabled sensors, ascending.
  std::vector<std::uint8_t> enabled_sensor_numbers() const;

  // ---- measurement packets
  // One assembled measurement packet, or none when the next read brings none
  // (nothing, or not a measurement packet).
  GdResult<std::optional<Bytes>> read_measurement_packet();
  // The clamped values of one float packet, one entry per listed sensor with a
  // filled slot; none for no packet or one that gives no float values.
  GdResult<std::optional<std::vector<wire::GoDirectFloatValues>>> read_float_samples();
  // The values of one integer packet, unclamped.
  GdResult<std::optional<wire::GoDirectIntValues>> read_int_samples();
  // Up to three float packets merged per sensor: one sampling cycle.
  GdResult<wire::GoDirectSampleSet> read_samples();

  // ---- state
  transport::SensorTransport& transport() { return *transport_; }
  const transport::SensorTransport& transport() const { return *transport_; }
  util::Clock& clock() const { return *clock_; }
  // The model code may adjust the records of filled slots.
  SensorTable& sensor_table() { return sensors_; }
  const SensorTable& sensor_table() const { return sensors_; }
  const std::optional<wire::GDDeviceInfoData>& device_info() const { return device_info_; }
  const wire::StatusInfo& status() const { return status_; }
  std::uint32_t available_mask() const { return available_mask_; }
  std::uint32_t enabled_mask() const { return enabled_mask_; }
  std::uint32_t measurement_period() const { return measurement_period_; }
  bool connected() const { return connected_; }
  std::uint8_t sequence() const { return sequence_; }

 private:
  GdDevice(std::unique_ptr<transport::SensorTransport> transport, util::Clock& clock);

  GdResult<void> run_setup(transport::DeviceLabels& labels);
  GdResult<void> complete_identity(const wire::DeviceNames& names, transport::DeviceLabels& labels);
  GdResult<std::uint8_t> query_mask(std::uint8_t command, std::string_view what);
  GdResult<void> read_sensor_table();

  std::unique_ptr<transport::SensorTransport> transport_;
  util::Clock* clock_;
  SensorTable sensors_;
  std::optional<wire::GDDeviceInfoData> device_info_;
  wire::StatusInfo status_;
  std::uint32_t available_mask_ = 0;
  std::uint32_t enabled_mask_ = 0;
  std::uint32_t measurement_period_ = wire::kDefaultMeasurementPeriodUs;
  bool connected_ = false;
  std::uint8_t sequence_ = 0xFF;
};

// The mode and period set-up of the models without modes of their own: only
// the mode "Default" (or none) is accepted (else UnsupportedMode); a period is
// set when within the period bounds or at most 10 us outside them (then moved
// onto the bound), and refused with InvalidParameters otherwise.
GdResult<void> set_mode(GdDevice& device, std::optional<std::uint32_t> period_us,
                        std::optional<std::string> mode);

}  // namespace tavo::sensors::godirect::driver
