// Watching the maker's USB devices come and go through libusb hot-plug.
//
// `hotplug::register_callback` registers a `HotPlugHandler` for one vendor and
// product identifier; the handler logs every arrival and departure and puts it
// on an unbounded queue whose receiving end the caller keeps with the
// registration. Devices present at registration arrive (and are logged) before
// it returns. The handler runs on the source's event thread and never blocks.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "platform/usb/hotplug_source.h"
#include "protocol/bridge_error.h"
#include "util/channel.h"

namespace tavo::transport::hotplug {

struct HotplugEvent {
  enum class Kind : std::uint8_t { Arrived, Left };
  Kind kind = Kind::Arrived;
  platform::usb::UsbDeviceRef device;
};

class HotPlugHandler final : public platform::usb::HotplugListener {
 public:
  explicit HotPlugHandler(tavo::util::Sender<HotplugEvent> events) : events_(std::move(events)) {}
  // Logs Debug "HotPlugHandler dropped".
  ~HotPlugHandler() override;

  void device_arrived(platform::usb::UsbDeviceRef device) override;
  void device_left(platform::usb::UsbDeviceRef device) override;

 private:
  tavo::util::Sender<HotplugEvent> events_;
};

// A registration and the queue of its events; dropping it ends the watch.
struct HotplugWatch {
  std::unique_ptr<platform::usb::HotplugRegistration> registration;
  tavo::util::Receiver<HotplugEvent> events;
};

// Registers for vendor_id:product_id. Without hot-plug support: Info
// "Hotplug support for LibUSB not available" and BackendNotAvailable(UsbGeneric);
// a refused registration gives its libusb error converted.
std::expected<HotplugWatch, protocol::BridgeError> register_callback(
    platform::usb::HotplugSource& source, std::uint16_t vendor_id, std::uint16_t product_id);

// A libusb error code as the bridge's error: invalid parameter ->
// InvalidParameters, time-out -> SensorReadTimeout(None), anything else ->
// UsbLibusbError with libusb's text.
protocol::BridgeError libusb_error(int code);

}  // namespace tavo::transport::hotplug
