// A sensor family as the transports and the back end meet it: the devices it
// claims on one transport, and the runner that drives one opened device on its
// device thread. Each family gives its value in its own folder
// (sensors/<family>/family.h), sensors/families.h lists them, and whoever
// builds the back end hands it that list; nothing below names a family.
//
// A transport lists only the devices some family of its transport claims (the
// first in list order wins) and runs each with that family's runner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device_sync/usb_sof_barrier.h"
#include "protocol/bridge_error.h"
#include "protocol/transport_kind.h"
#include "transport/device_channels.h"
#include "transport/sensor_transport.h"

namespace tavo::transport {

// A lower-case prefix of the serial part of a Dravon interface path.
struct SerialPrefix {
  std::string prefix;
  // The device number is looked up at the scan: the product name the path
  // gives is the one the sensor reports.
  bool numbered_at_scan = false;
};

// What a family claims on its transport: HID devices by USB identifiers (an
// absent identifier matches any), Dravon interfaces by serial prefix.
struct DeviceClaim {
  TransportKind transport = TransportKind::UsbDravon;
  std::optional<std::uint16_t> vendor_id = std::nullopt;
  std::optional<std::uint16_t> product_id = std::nullopt;
  std::vector<SerialPrefix> serial_prefixes = {};
};

// What a device thread hands the runner: the opened transport, the thread's
// three channel ends and, from transports whose devices share USB frames
// (Dravon), the root-hub index and the back end's start-of-frame barrier.
struct OpenedDevice {
  std::unique_ptr<SensorTransport> transport = nullptr;
  SensorMessageReceiver messages = {};
  SensorResponseSender responses = {};
  EventSender events = {};
  std::optional<std::uint8_t> usb_root_hub = std::nullopt;
  std::optional<device_sync::UsbSofBarrier> barrier = std::nullopt;
};

// Runs a device made ready until it is closed, restarted or lost (its
// message channel closed); dropping it unrun destroys the device, and with it
// the transport.
using DeviceRun = std::move_only_function<std::expected<void, protocol::BridgeError>()>;
// Makes the device ready on its thread (taking `device` over): the run, or
// the first error of its set-up.
using DeviceRunner = std::function<std::expected<DeviceRun, protocol::BridgeError>(OpenedDevice)>;
// The product name within a serial number the device reports.
using ProductNamer = std::function<std::string(std::string_view serial_number)>;

struct SensorFamily {
  // The family as log lines name it ("<name> (<instance id>) sensor ...").
  std::string name;
  DeviceClaim claim;
  // Used by transports that read the serial number from the device (Dravon).
  ProductNamer product_name = {};
  DeviceRunner runner;
};

// The families of `families` that claim devices on `transport`, in list order.
std::vector<SensorFamily> families_on(std::span<const SensorFamily> families,
                                      TransportKind transport);

// Whether `claim` takes the USB device vendor_id:product_id.
bool claims_usb_device(const DeviceClaim& claim, std::uint16_t vendor_id, std::uint16_t product_id);

// The prefix of `claim` that `serial` starts with, or none.
const SerialPrefix* claimed_serial_prefix(const DeviceClaim& claim, std::string_view serial);

}  // namespace tavo::transport
