/*
 * Turns the driver's interface list into provisional sensor ids and runs a chosen sensor under its
 * device lock. A scan rebuilds the device list that connecting later searches by instance id, so a
 * sensor must have been scanned before it can be connected. Connecting opens the transport at once
 * and packs it, with copies of what the thread needs, into a handler that runs the device thread
 * body. When a run ends, that body sends the instance id back over a channel, which the next scan
 * drains after rebuilding its list. The list of root hubs only grows, which keeps the indices
 * handed out valid.
 */
#include "transport/dravon/dravon_context.h"

#include <algorithm>

#include "device_lock/device_lock.h"
#include "device_lock/pipe_server.h"
#include "transport/device_labels.h"
#include "transport/dravon/dravon_driver_handle.h"
#include "transport/dravon/dravon_text.h"
#include "transport/usb_ids.h"
#include "util/log.h"
#include "util/split_text.h"

namespace tavo::transport::dravon::context {

namespace {

using protocol::BridgeError;

using util::split;

// Changes ASCII letters only and ignores the locale; other bytes pass through as they are.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

std::optional<std::string> root_hub_text(std::span<const std::string> location_paths) {
  for (const std::string& location : location_paths) {
    // An empty path ends the walk, so paths after it are not looked at.
    if (location.empty()) break;
    // For "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)" the cut falls after "USBROOT(0)". The port part
    // is dropped, so sensors on different ports of one root hub get the same text and thus the
    // same index.
    auto match = location.find("#USBROOT(");
    if (match == std::string::npos) match = location.find("#ACPI(RHUB");
    if (match == std::string::npos) continue;
    const auto close = location.find(')', match);
    if (close == std::string::npos) continue;
    return location.substr(0, close + 1);
  }
  return std::nullopt;
}

std::optional<ClaimedSensor> provisional_sensor_id(const std::string& instance_id,
                                                   std::span<const SensorFamily> families) {
  const auto parts = split(instance_id, '#');
  if (parts.size() < 3) return std::nullopt;
  const std::string_view serial = parts[2];
  const SerialPrefix* prefix = nullptr;
  std::size_t family = 0;
  // The increment still runs after a match, before the condition ends the loop, so `family` stops
  // one past the claiming family: a match at index 0 leaves 1. The return statement subtracts that
  // one again.
  for (; family < families.size() && !prefix; ++family)
    prefix = claimed_serial_prefix(families[family].claim, serial);
  if (!prefix) return std::nullopt;
  const auto pieces = split(serial, '-');
  // The name below needs two pieces, the second of which may be empty: "ky-" gives the product
  // name "KY-".
  if (pieces.size() < 2) return std::nullopt;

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
  if (prefix->numbered_at_scan) {
    // Numbers are counted per product name, such as "KY-WOK", and not per family name. If the
    // label table fails, the sensor is still listed and its number stays unassigned.
    if (auto number = device_labels::get_device_number(id.product_name, id.serial_number))
      id.device_number = *number;
  }
  return ClaimedSensor{std::move(id), family - 1};
}

DravonContext::DravonContext(std::shared_ptr<DravonPlatform> platform,
                             device_sync::UsbSofBarrier barrier, std::vector<SensorFamily> families)
    : platform_(std::move(platform)), barrier_(std::move(barrier)), families_(std::move(families)) {
  // Each handler gets a copy of the sender, while the receiver stays here and is read only by a
  // scan.
  auto [sender, receiver] = tavo::util::make_channel<std::string>();
  forget_sender_ = std::move(sender);
  forget_receiver_ = std::move(receiver);
}

std::uint8_t DravonContext::root_hub_index(
    const std::optional<std::vector<std::string>>& location_paths) {
  if (!location_paths) return kNoRootHub;
  const auto text = root_hub_text(*location_paths);
  if (!text) return kNoRootHub;
  const auto known = std::find(root_hubs_.begin(), root_hubs_.end(), *text);
  if (known != root_hubs_.end()) {
    const auto index = known - root_hubs_.begin();
    // The list stops at 255 entries, so an index found here is at most 254 and fits the cast.
    return index < kNoRootHub ? static_cast<std::uint8_t>(index) : kNoRootHub;
  }
  // 255 means "none": hubs beyond the first 255 share it.
  if (root_hubs_.size() >= kNoRootHub) return kNoRootHub;
  TAVO_DEBUG("Found new USB root hub: {}", *text);
  // Entries are not removed when a hub's sensors disappear, since an index is a position in this
  // list and must keep its meaning across scans.
  root_hubs_.push_back(*text);
  return static_cast<std::uint8_t>(root_hubs_.size() - 1);
}

std::string_view DravonContext::family_name(const std::string& instance_id) const {
  const auto entry = std::find_if(devices_.begin(), devices_.end(), [&](const auto& e) {
    return e.sensor_id.instance_id == instance_id;
  });
  if (entry != devices_.end()) return families_[entry->family].name;
  // Reached for an id that is not in the list, such as a sensor that was just forgotten. Working
  // out the claim again can also enter the serial in the label table.
  if (const auto claimed = provisional_sensor_id(instance_id, families_))
    return families_[claimed->family].name;
  return families_.empty() ? std::string_view{} : std::string_view{families_.front().name};
}

std::expected<std::vector<SensorId>, BridgeError> DravonContext::scan() {
  // Returns before the list and the forget queue are touched, so sensors found earlier can still
  // be connected. A listing error below does the same.
  if (!enabled) {
    TAVO_INFO("Dravon USB backend not currently enabled");
    return std::vector<SensorId>{};
  }
  auto listed = platform_->list_interfaces();
  if (!listed) return std::unexpected(listed.error());

  struct Kept {
    std::uint8_t usb_root_hub;
    std::u16string path;
  };
  std::vector<Kept> kept;
  for (auto& item : *listed) {
    // One unreadable interface costs a log line and not the whole scan.
    if (!item) {
      TAVO_ERROR("Error getting device path: '{}'", item.error());
      continue;
    }
    // Hubs are indexed before the claim is checked, so an interface that no family claims can also
    // add one.
    const std::uint8_t hub = root_hub_index(item->location_paths);
    kept.push_back(Kept{hub, std::move(item->path)});
  }

  devices_.clear();
  std::vector<SensorId> result;
  for (auto& [hub, path] : kept) {
    const std::string instance_id = decode_utf16(path);
    TAVO_TRACE("USB Dravon: sensor instance id: '{}'", instance_id);
    auto claimed = provisional_sensor_id(instance_id, families_);
    if (!claimed) continue;
    // The id is copied into the result before it is moved into the entry; the other order would
    // return emptied ids.
    result.push_back(claimed->sensor_id);
    devices_.push_back(
        DravonDeviceEntry{std::move(claimed->sensor_id), hub, std::move(path), claimed->family});
  }

  // This must follow the rebuild, or the entries would come straight back. It takes the sensor out
  // of the device list but not out of the result, so this scan still reports it while connecting
  // to it gives NotFound. The queue is empty afterwards, so the next scan restores it.
  while (auto forgotten = forget_receiver_.try_recv()) {
    std::erase_if(devices_,
                  [&](const auto& entry) { return entry.sensor_id.instance_id == *forgotten; });
  }
  TAVO_TRACE("Dravons (num = {}): {}", kept.size(), tavo::util::debug_text(result));
  return result;
}

std::expected<DeviceHandler, BridgeError> DravonContext::connect(const SensorId& sensor_id) {
  const std::string_view name = family_name(sensor_id.instance_id);
  if (sensor_id.transport != TransportKind::UsbDravon) {
    TAVO_ERROR("Incorrect sensor id for Dravon USB backend {}Sensor({})", name,
               sensor_id.instance_id);
    return std::unexpected(BridgeError::InvalidSensorBackend());
  }
  TAVO_DEBUG("START {} Sensor ('{}') HANDLER using USB Dravon driver", name, sensor_id.instance_id);
  const auto entry = std::find_if(devices_.begin(), devices_.end(), [&](const auto& e) {
    return e.sensor_id.instance_id == sensor_id.instance_id;
  });
  if (entry == devices_.end()) {
    TAVO_ERROR("USB Dravon-based sensor not found {}Sensor({})", name, sensor_id.instance_id);
    return std::unexpected(BridgeError::NotFound());
  }
  TAVO_DEBUG("Connecting {}Sensor: {}", name, entry->sensor_id);

  const SensorFamily& family = families_[entry->family];
  // The transport is opened here and not on the device thread, so a failure to open goes back to
  // the caller.
  auto handle = driver::open(*platform_, entry->path, sensor_id, family.product_name);
  if (!handle) return std::unexpected(handle.error());
  // The handler owns the transport and copies the rest, so a later scan may rebuild the list
  // without affecting it. Running it moves the captures out, so it can be called only once;
  // dropping it without running it destroys the transport.
  return DeviceHandler(
      [transport = std::unique_ptr<SensorTransport>(std::move(*handle)),
       instance_id = sensor_id.instance_id, hub = entry->usb_root_hub, barrier = barrier_, family,
       forget = forget_sender_](SensorMessageReceiver messages, SensorResponseSender responses,
                                EventSender events) mutable {
        device_thread(OpenedDevice{.transport = std::move(transport),
                                   .messages = std::move(messages),
                                   .responses = std::move(responses),
                                   .events = std::move(events),
                                   .usb_root_hub = hub,
                                   .barrier = std::move(barrier)},
                      instance_id, family, std::move(forget));
      });
}

void device_thread(OpenedDevice device, const std::string& instance_id, const SensorFamily& family,
                   tavo::util::Sender<std::string> forget) {
  // The lock comes first: a sensor that another program holds must not be
  // touched, and a made device may talk to its sensor when it is dropped.
  auto lock = device_lock::create(instance_id);
  if (!lock) {
    TAVO_ERROR("Failed to create device lock for {}Sensor({}): {}", family.name, instance_id,
               lock.error());
    return;
  }
  // From here on the lock is held until the function returns. A return up to this point sends
  // nothing to the forget queue, so a sensor that another owner holds stays in the device list.
  if (auto taken = device_lock::try_acquire(*lock); !taken) {
    TAVO_ERROR("Failed to lock device for {}Sensor({}): {}", family.name, instance_id,
               taken.error());
    return;
  }
  if (auto pipe = device_lock::add_pipe(instance_id); !pipe) {
    TAVO_ERROR("Failed to create pipe holder for {}Sensor({}): {}", family.name, instance_id,
               pipe.error());
    // `device` is a parameter and outlives the local lock, so leaving it to the return would free
    // the lock while the transport is still open.
    device.transport = nullptr;  // closed before the lock is given back
    return;
  }
  {
    // The device and its transport go at the end of this block, before the
    // lock, so whoever takes the lock next finds the device closed.
    auto run = family.runner(std::move(device));
    // A runner that could not make the device and a run that failed end up in the same value, so
    // both are logged alike and both go on to the cleanup below.
    const std::expected<void, BridgeError> ended =
        run ? (*run)() : std::expected<void, BridgeError>(std::unexpected(run.error()));
    if (!ended)
      TAVO_ERROR("{}Sensor ({}) thread terminated with result: {}", family.name, instance_id,
                 ended.error());
  }
  (void)forget.send(instance_id);
  // The pipe goes while the lock is still held; the lock itself is released on return.
  device_lock::remove_pipe(instance_id);
}

}  // namespace tavo::transport::dravon::context
