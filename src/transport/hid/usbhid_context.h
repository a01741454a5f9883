// The HID transport: lists the HID devices that hidapi knows and a family of
// its own claims, gives each a provisional `SensorId` of transport UsbHidApi,
// and opens a listed device on request as a `UsbHidHandle` inside the
// `DeviceHandler` that runs the claiming family's runner on the device thread.
//
// Instance ids read "usbhid:if=<interface>:vid=<vendor id>:pid=<product id>:path=<path>",
// the numbers in decimal. An entry stays listed while every listing still sees
// its path; with `active` off no new device is added.
//
// The context is used only by the back-end thread; the handlers it makes run
// on their own device threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/device_channels.h"
#include "transport/hid/hid_api.h"
#include "transport/sensor_family.h"
#include "transport/sensor_transport.h"

namespace tavo::transport::usbhid {

struct HidSensorEntry {
  SensorId sensor_id;
  hid::HidDeviceRecord device;
  // Index of the claiming family in the context's families.
  std::size_t family = 0;
};

class UsbHidContext {
 public:
  // `families` are those claiming HID devices; `clock` (which must outlive
  // every handle made) times the handles' reads.
  UsbHidContext(std::shared_ptr<hid::HidApi> hid, std::vector<SensorFamily> families,
                tavo::util::Clock& clock = tavo::util::steady_clock());

  // The SensorIds of every present HID device a family claims, in order of
  // first sight, or HidApiErrorString when hidapi cannot enumerate.
  std::expected<std::vector<SensorId>, protocol::BridgeError> get_sensors();
  void set_active(bool on);
  bool active() const { return active_; }
  // Opens the listed device of `sensor_id` and returns the handler that runs
  // it on a device thread.
  std::expected<DeviceHandler, protocol::BridgeError> connect(const SensorId& sensor_id);

  const std::vector<HidSensorEntry>& sensors() const { return sensors_; }

 private:
  // The first family claiming `device`, or none.
  std::optional<std::size_t> claiming_family(const hid::HidDeviceRecord& device) const;

  std::shared_ptr<hid::HidApi> hid_;
  std::vector<SensorFamily> families_;
  tavo::util::Clock& clock_;
  std::vector<HidSensorEntry> sensors_;
  bool active_ = true;
};

// The first SensorId of a HID device.
SensorId new_hid_sensor_id(const hid::HidDeviceRecord& device);

// The body of a HID DeviceHandler: makes the device ready with `family`'s
// runner and runs it, logging how it ended.
void device_thread(OpenedDevice device, const std::string& instance_id, const SensorFamily& family);

}  // namespace tavo::transport::usbhid
