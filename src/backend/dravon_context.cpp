/*
 * Turns the driver's interface paths into sensor identities and runs an opened sensor under the
 * device lock. A scan rebuilds the entry list, and connecting searches that list by instance
 * identifier, so a sensor has to be scanned before it can be connected. The returned handler
 * carries its own copies of what it needs and reports back only by sending its identifier when the
 * sensor ends. Root-hub numbers outlive the scans, while the entries last until the next
 * successful listing.
 */
#include "backend/dravon_context.h"

#include <algorithm>

#include "backend/device_labels.h"
#include "backend/dravon_driver_handle.h"
#include "backend/dravon_text.h"
#include "backend/usb_ids.h"
#include "device_lock/device_lock.h"
#include "device_lock/pipe_server.h"
#include "util/log.h"

namespace tavo::backend::dravon::context {

namespace {

using protocol::BridgeError;

// Empty parts are kept: "a##b" gives "a", "" and "b", and an empty text gives one empty part. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

std::optional<std::string> root_hub_text(std::span<const std::string> location_paths) {
  for (const std::string& location : location_paths) {
    // An empty string ends the list, so paths after it are not looked at.
    if (location.empty()) break;
    auto match = location.find("#USBROOT(");
    if (match == std::string::npos) match = location.find("#ACPI(RHUB");
    if (match == std::string::npos) continue;
    const auto close = location.find(')', match);
    if (close == std::string::npos) continue;
    // For example, "PCIROOT(0)#USBROOT(0)#USB(3)" is cut to "PCIROOT(0)#USBROOT(0)", so sensors on
    // different ports of one hub get equal texts.
    return location.substr(0, close + 1);
  }
  return std::nullopt;
}

std::optional<SensorId> provisional_sensor_id(const std::string& instance_id) {
  const auto parts = split(instance_id, '#');
  if (parts.size() < 3) return std::nullopt;
  const std::string_view serial = parts[2];
  // The prefixes are matched in lower case, as they stand in the path; the upper-case forms are
  // made only afterwards.
  if (!serial.starts_with("zrn-") && !serial.starts_with("ky-") && !serial.starts_with("jq-"))
    return std::nullopt;
  const auto pieces = split(serial, '-');
  if (pieces.size() < 2) return std::nullopt;

  // With a third part of "ky-7-0012", the product name becomes "KY-7" and the serial number
  // "KY-7-0012".
  SensorId id{
      .instance_id = instance_id,
      .transport = TransportKind::UsbDravon,
      .product_name = upper(pieces[0]) + "-" + upper(pieces[1]),
      .device_number = SensorId::kUnassignedDeviceNumber,
      .serial_number = upper(serial),
      .vendor_id = kMakerVendorId,
      .product_id = kDravonProductId,
      .incomplete = SensorId::new_completion(),
  };
  // Other product families, and KY sensors for which the lookup finds no number, keep the
  // unassigned device number.
  if (id.product_name.starts_with("KY")) {
    if (auto number = device_labels::get_device_number(id.product_name, id.serial_number))
      id.device_number = *number;
  }
  return id;
}

DravonContext::DravonContext(std::shared_ptr<DravonPlatform> platform,
                             device_sync::UsbSofBarrier barrier, KySensorFactory make_sensor)
    : platform_(std::move(platform)),
      barrier_(std::move(barrier)),
      make_sensor_(std::move(make_sensor)) {
  auto [sender, receiver] = tavo::util::make_channel<std::string>();
  forget_sender_ = std::move(sender);
  forget_receiver_ = std::move(receiver);
}

std::uint8_t DravonContext::root_hub_index(
    const std::optional<std::vector<std::string>>& location_paths) {
  if (!location_paths) return kNoRootHub;
  const auto text = root_hub_text(*location_paths);
  if (!text) return kNoRootHub;
  // The index is the position in a list that only grows, so a hub keeps its number from scan to
  // scan, even while no sensor hangs on it.
  const auto known = std::find(root_hubs_.begin(), root_hubs_.end(), *text);
  if (known != root_hubs_.end()) {
    const auto index = known - root_hubs_.begin();
    return index < kNoRootHub ? static_cast<std::uint8_t>(index) : kNoRootHub;
  }
  // 255 means "none": hubs beyond the first 255 share it.
  if (root_hubs_.size() >= kNoRootHub) return kNoRootHub;
  TAVO_DEBUG("Found new USB root hub: {}", *text);
  root_hubs_.push_back(*text);
  return static_cast<std::uint8_t>(root_hubs_.size() - 1);
}

std::expected<std::vector<SensorId>, BridgeError> DravonContext::scan() {
  if (!enabled) {
    TAVO_INFO("Dravon USB backend not currently enabled");
    return std::vector<SensorId>{};
  }
  auto listed = platform_->list_interfaces();
  // Returning before `devices_` is cleared leaves the entries of the last good scan connectable.
  if (!listed) return std::unexpected(listed.error());

  struct Kept {
    std::uint8_t usb_root_hub;
    std::u16string path;
  };
  std::vector<Kept> kept;
  for (auto& item : *listed) {
    if (!item) {
      TAVO_ERROR("Error getting device path: '{}'", item.error());
      continue;
    }
    // Hubs are numbered before the serial is checked, so an interface that is rejected below can
    // still take up an index.
    const std::uint8_t hub = root_hub_index(item->location_paths);
    kept.push_back(Kept{hub, std::move(item->path)});
  }

  devices_.clear();
  std::vector<SensorId> result;
  for (auto& [hub, path] : kept) {
    const std::string instance_id = decode_utf16(path);
    TAVO_TRACE("USB Dravon: sensor instance id: '{}'", instance_id);
    auto sensor_id = provisional_sensor_id(instance_id);
    if (!sensor_id) continue;
    result.push_back(*sensor_id);
    devices_.push_back(DravonDeviceEntry{std::move(*sensor_id), hub, std::move(path)});
  }

  // Must come after the rebuild, which would otherwise put the erased entries back. `result` is
  // left alone, so the caller still sees the sensor, and connecting it fails with NotFound until
  // the next scan.
  while (auto forgotten = forget_receiver_.try_recv()) {
    std::erase_if(devices_,
                  [&](const auto& entry) { return entry.sensor_id.instance_id == *forgotten; });
  }
  TAVO_TRACE("Dravons (num = {}): {}", kept.size(), tavo::util::debug_text(result));
  return result;
}

std::expected<DeviceHandler, BridgeError> DravonContext::connect(const SensorId& sensor_id) {
  if (sensor_id.transport != TransportKind::UsbDravon) {
    TAVO_ERROR("Incorrect sensor id for Dravon USB backend KySensor({})", sensor_id.instance_id);
    return std::unexpected(BridgeError::InvalidSensorBackend());
  }
  TAVO_DEBUG("START Ky Sensor ('{}') HANDLER using USB Dravon driver", sensor_id.instance_id);
  const auto entry = std::find_if(devices_.begin(), devices_.end(), [&](const auto& e) {
    return e.sensor_id.instance_id == sensor_id.instance_id;
  });
  if (entry == devices_.end()) {
    TAVO_ERROR("USB Dravon-based sensor not found KySensor({})", sensor_id.instance_id);
    return std::unexpected(BridgeError::NotFound());
  }
  TAVO_DEBUG("Connecting KySensor: {}", entry->sensor_id);

  // Opening happens here, on the caller's thread, so its failure is returned; a lock or pipe
  // failure comes later, on the device thread, and is only logged.
  auto handle = driver::open(*platform_, entry->path, sensor_id);
  if (!handle) return std::unexpected(handle.error());
  // Captures no reference to the context or to `entry`, which the next scan may destroy. The
  // transport is moved out when the handler runs, so it can run only once.
  return DeviceHandler([transport = std::unique_ptr<SensorTransport>(std::move(*handle)),
                        instance_id = sensor_id.instance_id, hub = entry->usb_root_hub,
                        barrier = barrier_, make_sensor = make_sensor_, forget = forget_sender_](
                           SensorMessageReceiver messages, SensorResponseSender responses,
                           EventSender events) mutable {
    device_thread(std::move(transport), instance_id, hub, std::move(barrier), make_sensor,
                  std::move(forget), std::move(messages), std::move(responses), std::move(events));
  });
}

void device_thread(std::unique_ptr<SensorTransport> transport, const std::string& instance_id,
                   std::uint8_t usb_root_hub, device_sync::UsbSofBarrier barrier,
                   const KySensorFactory& make_sensor, tavo::util::Sender<std::string> forget,
                   SensorMessageReceiver messages, SensorResponseSender responses,
                   EventSender events) {
  // The lock comes first: a sensor that another program holds must not be
  // touched, and a made sensor talks to its device when it is dropped.
  auto lock = device_lock::create(instance_id);
  if (!lock) {
    TAVO_ERROR("Failed to create device lock for KySensor({}): {}", instance_id, lock.error());
    // The early exits send nothing to the forget queue, so the next scan does not leave the sensor
    // out.
    return;
  }
  if (auto taken = device_lock::try_acquire(*lock); !taken) {
    TAVO_ERROR("Failed to lock device for KySensor({}): {}", instance_id, taken.error());
    return;
  }
  if (auto pipe = device_lock::add_pipe(instance_id); !pipe) {
    TAVO_ERROR("Failed to create pipe holder for KySensor({}): {}", instance_id, pipe.error());
    // Parameters are destroyed after local variables, so without this line `lock` would go first.
    transport = nullptr;  // closed before the lock is given back
    return;
  }
  KySensorRun sensor = make_sensor(std::move(transport), std::move(messages), std::move(responses),
                                   std::move(events), usb_root_hub, std::move(barrier));
  // A failed run only adds a log line; the cleanup below is the same for both outcomes.
  if (auto ended = sensor(); !ended)
    TAVO_ERROR("KySensor ({}) thread terminated with result: {}", instance_id, ended.error());
  // The sensor and its transport go before the lock, so whoever takes the
  // lock next finds the device closed.
  sensor = nullptr;
  (void)forget.send(instance_id);
  device_lock::remove_pipe(instance_id);
}

}  // namespace tavo::backend::dravon::context
