// The Dravon back end: finds the Ky sensors behind the Dravon driver and runs
// each one on a device thread on request.
//
// `scan` lists the driver's interfaces, gives each sensor the index of the USB
// root hub it hangs on (sensors on one root hub share a start-of-frame clock)
// and a provisional identity from its interface path, and keeps what it found
// for `connect`. `connect` opens a listed sensor and returns the handler that
// takes the cross-process device lock, serves the device pipe, and only then
// makes and runs the Ky sensor and, when it ends, puts the sensor on the forget
// queue, so the next scan leaves it out of `devices` once.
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
#include <vector>

#include "backend/active_sensor.h"
#include "backend/dravon_platform.h"
#include "backend/sensor_transport.h"
#include "device_sync/usb_sof_barrier.h"

namespace tavo::backend::dravon::context {

// Root-hub index of a sensor whose root hub is unknown.
inline constexpr std::uint8_t kNoRootHub = 255;

// Runs a made Ky sensor until it is closed, restarted or lost; dropping it
// unrun destroys the sensor and with it its transport.
using KySensorRun = std::move_only_function<std::expected<void, protocol::BridgeError>()>;
// Makes the Ky sensor (no device I/O, no failure) from its transport (taken
// over), its three channel ends, its root-hub index and the back end's
// barrier. The Ky driver provides it.
using KySensorFactory = std::function<KySensorRun(
    std::unique_ptr<SensorTransport> transport, SensorMessageReceiver messages,
    SensorResponseSender responses, EventSender events, std::uint8_t usb_root_hub,
    device_sync::UsbSofBarrier barrier)>;

struct DravonDeviceEntry {
  SensorId sensor_id;
  std::uint8_t usb_root_hub = kNoRootHub;
  std::u16string path;  // terminating NUL included
};

class DravonContext {
 public:
  DravonContext(std::shared_ptr<DravonPlatform> platform, device_sync::UsbSofBarrier barrier,
                KySensorFactory make_sensor);

  // The provisional SensorIds of the accepted sensors (empty while disabled),
  // or the platform's listing error.
  std::expected<std::vector<SensorId>, protocol::BridgeError> scan();
  // Opens the listed sensor of `sensor_id` and returns its handler.
  std::expected<DeviceHandler, protocol::BridgeError> connect(const SensorId& sensor_id);

  bool enabled = true;

  const std::vector<DravonDeviceEntry>& devices() const { return devices_; }
  const std::vector<std::string>& root_hubs() const { return root_hubs_; }

 private:
  std::uint8_t root_hub_index(const std::optional<std::vector<std::string>>& location_paths);

  std::shared_ptr<DravonPlatform> platform_;
  device_sync::UsbSofBarrier barrier_;
  KySensorFactory make_sensor_;
  tavo::util::Sender<std::string> forget_sender_;
  tavo::util::Receiver<std::string> forget_receiver_;
  std::vector<DravonDeviceEntry> devices_;
  std::vector<std::string> root_hubs_;
};

// The root-hub text of a device: the first location path holding "#USBROOT("
// (looked for first) or "#ACPI(RHUB", up to the first ")" from the match on.
std::optional<std::string> root_hub_text(std::span<const std::string> location_paths);

// The provisional identity of an interface whose instance id is `instance_id`,
// or none when its third "#" part is no Ky serial (zrn-, ky- or jq-).
std::optional<SensorId> provisional_sensor_id(const std::string& instance_id);

// The body of a Ky DeviceHandler (see the file comment).
void device_thread(std::unique_ptr<SensorTransport> transport, const std::string& instance_id,
                   std::uint8_t usb_root_hub, device_sync::UsbSofBarrier barrier,
                   const KySensorFactory& make_sensor, tavo::util::Sender<std::string> forget,
                   SensorMessageReceiver messages, SensorResponseSender responses,
                   EventSender events);

}  // namespace tavo::backend::dravon::context
