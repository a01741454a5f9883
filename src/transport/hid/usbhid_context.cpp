/*
 * Keeps the list of claimed HID devices in step with what hidapi enumerates, and turns a listed
 * device into a handler for its own thread. get_sensors adds and drops entries by path, then
 * returns copies of their ids; connect accepts only an id that such a listing has put in
 * `sensors_`. The handler that connect returns carries the opened handle and a copy of the family,
 * and passes them to device_thread, which starts and runs the driver.
 */
#include "transport/hid/usbhid_context.h"

#include <algorithm>

#include "transport/hid/usbhid_handle.h"
#include "util/cstr_to_string.h"
#include "util/log.h"

namespace tavo::transport::usbhid {

using protocol::BridgeError;

// Only the transport, the ids and perhaps the serial number are known before the device is opened,
// so the rest gets placeholders. The new completion in `incomplete` marks the identity as still
// awaited. A path that gives no text is written as "GDX" in the instance id.
SensorId new_hid_sensor_id(const hid::HidDeviceRecord& device) {
  const auto path = tavo::util::cstr_to_string(std::span<const char>(device.path));
  return SensorId{
      .instance_id = fmt::format("usbhid:if={}:vid={}:pid={}:path={}", device.interface_number,
                                 device.vendor_id, device.product_id, path.value_or("GDX")),
      .transport = TransportKind::UsbHidApi,
      .product_name = "unknown",
      .device_number = SensorId::kUnassignedDeviceNumber,
      .serial_number = device.serial_number.value_or("unknown"),
      .vendor_id = device.vendor_id,
      .product_id = device.product_id,
      .incomplete = SensorId::new_completion(),
  };
}

UsbHidContext::UsbHidContext(std::shared_ptr<hid::HidApi> hid, std::vector<SensorFamily> families,
                             tavo::util::Clock& clock)
    : hid_(std::move(hid)), families_(std::move(families)), clock_(clock) {}

std::optional<std::size_t> UsbHidContext::claiming_family(
    const hid::HidDeviceRecord& device) const {
  // Order decides when several claims match. The index stays valid because `families_` is not
  // changed after construction.
  for (std::size_t i = 0; i < families_.size(); ++i)
    if (claims_usb_device(families_[i].claim, device.vendor_id, device.product_id)) return i;
  return std::nullopt;
}

std::expected<std::vector<SensorId>, BridgeError> UsbHidContext::get_sensors() {
  TAVO_TRACE("HID get sensors");
  auto listed = hid_->enumerate();
  // A failed enumeration returns before `sensors_` is touched, so a passing error does not drop
  // listed devices.
  if (!listed) return std::unexpected(protocol::hidapi_error(listed.error()));
  const std::vector<hid::HidDeviceRecord>& present = *listed;

  auto listed_path = [&](const std::string& path) {
    return std::any_of(sensors_.begin(), sensors_.end(),
                       [&](const HidSensorEntry& entry) { return entry.device.path == path; });
  };
  if (active_) {
    for (const auto& device : present) {
      // Another bus type only earns a warning, repeated at each active listing; the device is
      // still listed if a family claims it.
      if (device.bus_type != hid::HidBusType::Usb) {
        TAVO_WARN("HID unsupported bus-type ('{}') for device: {}",
                  hid::bus_type_name(device.bus_type), device);
      }
      // Checks entries added earlier in this same loop too, so a path that hidapi reports twice is
      // listed once.
      if (listed_path(device.path)) continue;
      const auto family = claiming_family(device);
      if (!family) continue;
      TAVO_INFO("New HID sensor: {}", device);
      sensors_.push_back(HidSensorEntry{new_hid_sensor_id(device), device, *family});
    }
  }
  // Runs with searching off as well, so unplugged devices still vanish. A device that returns
  // after a listing has missed it gets a new entry with a new completion; one that returns sooner
  // keeps its old entry.
  std::erase_if(sensors_, [&](const HidSensorEntry& entry) {
    return std::none_of(present.begin(), present.end(),
                        [&](const auto& device) { return device.path == entry.device.path; });
  });

  std::vector<SensorId> result;
  result.reserve(sensors_.size());
  for (auto& entry : sensors_) {
    // Brings in the identity that a running handle may have completed since the last listing,
    // before the id is copied out.
    sensor::update_info(entry.sensor_id);
    result.push_back(entry.sensor_id);
  }
  return result;
}

void UsbHidContext::set_active(bool on) {
  // Takes effect at the next get_sensors; entries already listed stay.
  active_ = on;
  if (on)
    TAVO_INFO("HID API backend for sensors is now active");
  else
    TAVO_INFO("No longer searching for new HID API sensors");
}

std::expected<DeviceHandler, BridgeError> UsbHidContext::connect(const SensorId& sensor_id) {
  if (sensor_id.transport != TransportKind::UsbHidApi) {
    TAVO_ERROR("Incorrect sensor id {} for USB HID backend", sensor_id.instance_id);
    return std::unexpected(BridgeError::InvalidSensorBackend());
  }
  // Matches on the instance id alone, because other fields, such as the product name, change once
  // the identity is complete.
  const auto entry = std::find_if(sensors_.begin(), sensors_.end(), [&](const auto& e) {
    return e.sensor_id.instance_id == sensor_id.instance_id;
  });
  if (entry == sensors_.end())
    return std::unexpected(BridgeError::SensorHasDisconnected(sensor_id.instance_id));

  const hid::HidDeviceRecord device = entry->device;
  const SensorFamily& family = families_[entry->family];
  // Without a path the device can only be found by its vendor id, product id and serial number.
  auto opened = device.path.empty()
                    ? hid_->open(device.vendor_id, device.product_id, device.serial_number)
                    : hid_->open_path(device.path);
  if (!opened) {
    std::string text = fmt::format("USB HID 'open_device()' {} ({}) failed: {}", family.name,
                                   sensor_id.instance_id, opened.error());
    TAVO_ERROR("{}", text);
    return std::unexpected(BridgeError::UnknownOrOther(std::move(text)));
  }
  auto handle = UsbHidHandle::create(sensor_id, std::move(*opened), clock_);
  if (!handle) return std::unexpected(handle.error());

  TAVO_INFO("Connecting {} sensor: {}", family.name, device);
  // `family` is captured as a copy, so the handler does not depend on the context's vector. The
  // handle is moved out when the handler runs, so a handler serves for one run.
  return DeviceHandler([handle = std::unique_ptr<SensorTransport>(std::move(*handle)),
                        instance_id = sensor_id.instance_id,
                        family](SensorMessageReceiver messages, SensorResponseSender responses,
                                EventSender events) mutable {
    device_thread(OpenedDevice{.transport = std::move(handle),
                               .messages = std::move(messages),
                               .responses = std::move(responses),
                               .events = std::move(events)},
                  instance_id, family);
  });
}

void device_thread(OpenedDevice device, const std::string& instance_id,
                   const SensorFamily& family) {
  // The runner takes over the device and only prepares it; the work happens when the returned run
  // is called. A failed start returns early and so logs no "terminated" line, while a failed run
  // logs both its error and that line.
  auto run = family.runner(std::move(device));
  if (!run) {
    TAVO_ERROR("Failed to start {} ({}) sensor: {}", family.name, instance_id, run.error());
    return;
  }
  auto ended = (*run)();
  if (!ended)
    TAVO_ERROR("{} ({}) sensor failed with error: {}", family.name, instance_id, ended.error());
  TAVO_INFO("{} ({}) sensor thread terminated", family.name, instance_id);
}

}  // namespace tavo::transport::usbhid
