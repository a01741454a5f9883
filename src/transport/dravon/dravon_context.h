// The Dravon transport: finds the sensors behind the Dravon driver that a
// family of its own claims (by the serial part of the interface path) and runs
// each one on a device thread on request.
//
// `scan` lists the driver's interfaces, gives each sensor the index of the USB
// root hub it hangs on (sensors on one root hub share a start-of-frame clock)
// and a provisional identity from its interface path, and keeps what it found
// for `connect`. `connect` opens a listed sensor and returns the handler that
// takes the cross-process device lock, serves the device pipe, and only then
// makes and runs the device with its family's runner and, when it ends, puts
// the sensor on the forget queue, so the next scan leaves it out of `devices`
// once. Log lines call a device "<family name>Sensor(<instance id>)".
//
// The context is used only by the back-end thread; handlers run on their own
// device threads and reach the context only through the forget queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device_sync/usb_sof_barrier.h"
#include "transport/device_channels.h"
#include "transport/dravon/dravon_platform.h"
#include "transport/sensor_family.h"
#include "transport/sensor_transport.h"

namespace tavo::transport::dravon::context {

// Root-hub index of a sensor whose root hub is unknown.
inline constexpr std::uint8_t kNoRootHub = 255;

struct DravonDeviceEntry {
  SensorId sensor_id;
  std::uint8_t usb_root_hub = kNoRootHub;
  std::u16string path;  // terminating NUL included
  // Index of the claiming family in the context's families.
  std::size_t family = 0;
};

class DravonContext {
 public:
  // `families` are those claiming Dravon interfaces.
  DravonContext(std::shared_ptr<DravonPlatform> platform, device_sync::UsbSofBarrier barrier,
                std::vector<SensorFamily> families);

  // The provisional SensorIds of the claimed sensors (empty while disabled),
  // or the platform's listing error.
  std::expected<std::vector<SensorId>, protocol::BridgeError> scan();
  // Opens the listed sensor of `sensor_id` and returns its handler.
  std::expected<DeviceHandler, protocol::BridgeError> connect(const SensorId& sensor_id);

  bool enabled = true;

  const std::vector<DravonDeviceEntry>& devices() const { return devices_; }
  const std::vector<std::string>& root_hubs() const { return root_hubs_; }

 private:
  std::uint8_t root_hub_index(const std::optional<std::vector<std::string>>& location_paths);
  // The name log lines give the sensor of `instance_id`: that of the family
  // claiming it, else of the first family.
  std::string_view family_name(const std::string& instance_id) const;

  std::shared_ptr<DravonPlatform> platform_;
  device_sync::UsbSofBarrier barrier_;
  std::vector<SensorFamily> families_;
  tavo::util::Sender<std::string> forget_sender_;
  tavo::util::Receiver<std::string> forget_receiver_;
  std::vector<DravonDeviceEntry> devices_;
  std::vector<std::string> root_hubs_;
};

// The root-hub text of a device: the first location path holding "#USBROOT("
// (looked for first) or "#ACPI(RHUB", up to the first ")" from the match on.
std::optional<std::string> root_hub_text(std::span<const std::string> location_paths);

// A sensor of the scan and the family claiming it.
struct ClaimedSensor {
  SensorId sensor_id;
  std::size_t family = 0;
};

// The provisional identity of an interface whose instance id is `instance_id`
// and the first of `families` that claims it, or none when its third "#" part
// starts with no family's serial prefix.
std::optional<ClaimedSensor> provisional_sensor_id(const std::string& instance_id,
                                                   std::span<const SensorFamily> families);

// The body of a Dravon DeviceHandler (see the file comment).
void device_thread(OpenedDevice device, const std::string& instance_id, const SensorFamily& family,
                   tavo::util::Sender<std::string> forget);

}  // namespace tavo::transport::dravon::context
