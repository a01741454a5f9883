/*
 * Turns hot-plug callbacks into log lines and queued events. `register_callback` makes a channel,
 * gives its sending end to a `HotPlugHandler` owned by the source's registration, and returns the
 * receiving end with that registration. Refusals by the source pass through `libusb_error`.
 */
#include "transport/libusb/libusb_hotplug.h"

#include <libusb.h>

#include "util/log.h"

namespace tavo::transport::hotplug {

using protocol::BridgeError;

HotPlugHandler::~HotPlugHandler() { TAVO_DEBUG("HotPlugHandler dropped"); }

void HotPlugHandler::device_arrived(platform::usb::UsbDeviceRef device) {
  // Made before the device is moved into the event, because the Error line below needs it too.
  const std::string text = tavo::util::debug_text(device);
  TAVO_INFO("Sensor arrived ({})", text);
  if (!events_.send(HotplugEvent{HotplugEvent::Kind::Arrived, std::move(device)})) {
    TAVO_ERROR("LibUSB hotplug handler cannot send new device ({}): {}", text,
               protocol::kClosedChannelText);
  }
}

void HotPlugHandler::device_left(platform::usb::UsbDeviceRef device) {
  const std::string text = tavo::util::debug_text(device);
  TAVO_INFO("Sensor left {}", text);
  // A send fails once the receiver is gone; the event is then lost and only logged, and the
  // handler goes on.
  if (!events_.send(HotplugEvent{HotplugEvent::Kind::Left, std::move(device)})) {
    TAVO_ERROR("LibUSB hotplug handler cannot send disconnect ({}): {}", text,
               protocol::kClosedChannelText);
  }
}

std::expected<HotplugWatch, BridgeError> register_callback(platform::usb::HotplugSource& source,
                                                           std::uint16_t vendor_id,
                                                           std::uint16_t product_id) {
  if (!source.has_hotplug()) {
    TAVO_INFO("Hotplug support for LibUSB not available");
    return std::unexpected(BridgeError::BackendNotAvailable(protocol::TransportKind::UsbGeneric));
  }
  TAVO_INFO("Sensor detection (VID: 0x{:04x}, PID: 0x{:04x}) via LibUSB HOTPLUG", vendor_id,
            product_id);
  // The channel must exist before registration, since devices already present are queued during
  // that call.
  auto [sender, receiver] = tavo::util::make_channel<HotplugEvent>();
  auto registration = source.register_listener(vendor_id, product_id,
                                               std::make_unique<HotPlugHandler>(std::move(sender)));
  if (!registration) return std::unexpected(libusb_error(registration.error()));
  return HotplugWatch{std::move(*registration), std::move(receiver)};
}

BridgeError libusb_error(int code) {
  switch (code) {
    case LIBUSB_ERROR_INVALID_PARAM:
      return BridgeError::InvalidParameters();
    case LIBUSB_ERROR_TIMEOUT:
      // A bare error code carries no duration, so none is reported.
      return BridgeError::SensorReadTimeout(std::nullopt);
    default:
      return BridgeError::UsbLibusbError(libusb_strerror(code));
  }
}

}  // namespace tavo::transport::hotplug
