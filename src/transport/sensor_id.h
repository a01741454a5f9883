// The identity of one sensor on one transport, with its shared completion.
//
// A scan makes a provisional `SensorId` whose `incomplete` holds a new, empty
// completion cell. Copies share that cell: once any holder sets it (through
// `sensor::merge_sensor_info`), every copy's next `sensor::update_info` takes the
// device's own product name, device number and serial number and lets go of
// the cell. The cell is set at most once and read safely from any thread; all
// other fields belong to the copy that holds them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/transport_kind.h"
#include "util/set_once.h"

namespace tavo::transport {

using protocol::TransportKind;

// The facts only the device itself can tell.
struct UniqueId {
  std::string product_name;
  std::uint32_t device_number = 0;
  std::string serial_number;

  void fmt_debug(std::string& out) const;
  friend bool operator==(const UniqueId&, const UniqueId&) = default;
};

using SensorIdCompletion = util::SetOnce<UniqueId>;

struct SensorId {
  // Device number of a sensor whose number is not assigned yet.
  static constexpr std::uint32_t kUnassignedDeviceNumber = 0xFFFFFFFF;

  // Transport-specific identifier of this device instance; two SensorIds
  // denote the same instance when these texts are equal.
  std::string instance_id;
  TransportKind transport = TransportKind::UsbDravon;
  std::string product_name;
  std::uint32_t device_number = 0;
  std::string serial_number;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  // Present while the identity still waits for the device's facts (shared by
  // every copy); null once this copy is complete.
  std::shared_ptr<SensorIdCompletion> incomplete;

  // A new, empty completion cell for a provisional identity.
  static std::shared_ptr<SensorIdCompletion> new_completion() {
    return std::make_shared<SensorIdCompletion>();
  }

  // True when a completion is present and not set yet.
  bool awaiting_identity() const { return incomplete && !incomplete->is_set(); }

  // "SensorId { instance_id: "..", transport: UsbDravon, ..., incomplete: None }";
  // a present completion shows as Some(SetOnce(<unset>)) or Some(SetOnce(UniqueId {..})).
  void fmt_debug(std::string& out) const;
};

namespace sensor {

// Moves the device's facts from a set completion into the fields and drops this
// copy's handle to the cell; otherwise changes nothing.
void update_info(SensorId& sensor_id);

// Offers the complete identity `other` for the incomplete `sensor_id`: refused
// (logged) when transport, vendor id or product id differ, when `sensor_id` is
// complete or `other` is not; otherwise stores other's facts in the shared cell
// unless it is already set (the first identity wins), then runs update_info.
void merge_sensor_info(SensorId& sensor_id, const SensorId& other);

}  // namespace sensor

}  // namespace tavo::transport

template <>
struct fmt::formatter<tavo::transport::SensorId> : tavo::util::DebugFormatter {};
template <>
struct fmt::formatter<tavo::transport::UniqueId> : tavo::util::DebugFormatter {};
