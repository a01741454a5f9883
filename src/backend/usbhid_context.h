// The HID back end: lists the HID devices that hidapi knows, gives each a
// provisional `SensorId` of transport UsbHidApi, and opens a listed device on
// request as a `UsbHidHandle` inside the `DeviceHandler` that runs the GoDirect
// driver on the device thread.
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
#include <string>
#include <vector>

#include "backend/active_sensor.h"
#include "backend/hid_api.h"
#include "backend/sensor_transport.h"

namespace tavo::backend::usbhid {

// Runs an initialised GoDirect device on the device thread until it is closed
// or its message channel is; its error ends it.
using GoDirectRun = std::move_only_function<std::expected<void, protocol::BridgeError>(
    SensorMessageReceiver, SensorResponseSender, EventSender)>;
// Initialises the GoDirect device behind `transport` (taken over): the device
// ready to run, or the first error. The GoDirect driver provides it.
using GoDirectStart = std::function<std::expected<GoDirectRun, protocol::BridgeError>(
    std::unique_ptr<SensorTransport> transport)>;

struct HidSensorEntry {
  SensorId sensor_id;
  hid::HidDeviceRecord device;
};

class UsbHidContext {
 public:
  // `clock` (which must outlive every handle made) times the handles' reads.
  UsbHidContext(std::shared_ptr<hid::HidApi> hid, GoDirectStart start_godirect,
                tavo::util::Clock& clock = tavo::util::steady_clock());

  // The SensorIds of every present HID device, in order of first sight, or
  // HidApiErrorString when hidapi cannot enumerate.
  std::expected<std::vector<SensorId>, protocol::BridgeError> get_sensors();
  void set_active(bool on);
  bool active() const { return active_; }
  // Opens the listed device of `sensor_id` and returns the handler that runs
  // it on a device thread.
  std::expected<DeviceHandler, protocol::BridgeError> connect(const SensorId& sensor_id);

  const std::vector<HidSensorEntry>& sensors() const { return sensors_; }

 private:
  std::shared_ptr<hid::HidApi> hid_;
  GoDirectStart start_godirect_;
  tavo::util::Clock& clock_;
  std::vector<HidSensorEntry> sensors_;
  bool active_ = true;
};

// The first SensorId of a HID device.
SensorId new_hid_sensor_id(const hid::HidDeviceRecord& device);

// The body of a GoDirect DeviceHandler: initialises and runs the device behind
// `handle`, logging how it ended.
void device_thread(std::unique_ptr<SensorTransport> handle, const std::string& instance_id,
                   const GoDirectStart& start_godirect, SensorMessageReceiver messages,
                   SensorResponseSender responses, EventSender events);

}  // namespace tavo::backend::usbhid
