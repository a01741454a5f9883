// Whether a sensor may be connected now, and the start and registration of
// its device thread.
#include "backend/backend.h"
#include "device_lock/device_lock.h"
#include "transport/usb_ids.h"
#include "util/log.h"

namespace tavo::backend {

namespace {

using protocol::BridgeError;
using shared::HandlerErrorKind;
using shared::HandlerEvent;
using tavo::util::debug_text;

}  // namespace

// Any of the transports may be absent, and the call still succeeds. The libusb watch is ensured
// before scanning is enabled; switching off clears the flag and leaves the watch alone.
std::expected<void, BridgeError> Backend::set_scanning(bool on) {
  scanning_ = on;
  if (libusb_) {
    if (on) libusb_->ensure_watch();
    libusb_->enabled = on;
  }
  if (usbhid_) usbhid_->set_active(on);
  if (dravon_) dravon_->enabled = on;
  return {};
}

// Gives nothing both when the device is in use elsewhere and when connecting fails. The first is
// reported to the user interface, and each later call that finds the device available resolves
// that error again, before it is known whether connecting works.
std::optional<std::pair<transport::SensorId, transport::DeviceHandler>> Backend::create_handler(
    const transport::SensorId& sensor_id, const shared::UiProxy& ui_proxy) {
  if (!device_lock::is_available(sensor_id.instance_id)) {
    (void)ui_proxy.send(HandlerEvent::error(HandlerErrorKind::DeviceInUse));
    return std::nullopt;
  }
  (void)ui_proxy.send(HandlerEvent::error_resolved(HandlerErrorKind::DeviceInUse));
  TAVO_DEBUG("Attempting to create handler for: {}", debug_text(sensor_id.instance_id));
  auto handler = connect_sensor(sensor_id);
  if (handler) return std::pair{sensor_id, std::move(*handler)};
  // A Bluetooth sensor that was not found is left out of the error log, but the caller gets the
  // same empty result.
  if (handler.error().kind() != BridgeError::Kind::BleSensorNotFound) {
    TAVO_ERROR("Failed to create handler for: {}, error: {}", debug_text(sensor_id.instance_id),
               handler.error());
  }
  return std::nullopt;
}

// The vendor id decides nothing but the debug line; the transport kind picks the way to connect. A
// transport that is not set up, and the Bluetooth and SpectroVis kinds, leave the switch and end
// in BackendNotAvailable.
std::expected<transport::DeviceHandler, BridgeError> Backend::connect_sensor(
    transport::SensorId sensor_id) {
  if (sensor_id.vendor_id == transport::kMakerVendorId) {
    TAVO_DEBUG("Ky sensor can be connected now");
  } else {
    TAVO_DEBUG("Not a BLE sensor ('{}'), so can connect immediately", sensor_id.instance_id);
  }
  TAVO_INFO("TAVO: spawning handler for: {}", debug_text(sensor_id.instance_id));
  if (sensor_id.awaiting_identity()) TAVO_INFO("Incomplete sensor information: {}", sensor_id);

  switch (sensor_id.transport) {
    case protocol::TransportKind::UsbDravon:
      if (dravon_) return dravon_->connect(sensor_id);
      break;
    case protocol::TransportKind::UsbGeneric:
      if (libusb_) return transport::libusb::connect(sensor_id);
      break;
    case protocol::TransportKind::UsbHidApi:
      if (usbhid_) return usbhid_->connect(sensor_id);
      break;
    case protocol::TransportKind::Bluetooth:
    case protocol::TransportKind::SpectroVis:
      break;
  }
  return std::unexpected(BridgeError::BackendNotAvailable(sensor_id.transport));
}

std::expected<void, BridgeError> Backend::spawn_handler(const transport::SensorId& sensor_id,
                                                        transport::DeviceHandler handler,
                                                        DeviceThreadScope& scope) {
  // The thread gets the receiving end for messages and the sending end for responses; the opposite
  // ends stay here and go into the sensor's record.
  auto [message_tx, message_rx] = tavo::util::make_channel<transport::SensorMessage>();
  auto [response_tx, response_rx] = tavo::util::make_channel<transport::SensorResponse>();
  // The instance id is copied into the closure because sensor_id is a reference that the thread
  // may outlive. The closure is mutable so that it can move its captures on.
  auto started = scope.spawn([handler = std::move(handler), message_rx = std::move(message_rx),
                              response_tx = std::move(response_tx), events = events_,
                              disconnects = disconnects_, id = sensor_id.instance_id]() mutable {
    device_thread_wrapper(std::move(handler), std::move(message_rx), std::move(response_tx),
                          std::move(events), std::move(disconnects), std::move(id));
  });
  if (!started) {
    TAVO_ERROR("Cannot start the device thread of {}: {}", debug_text(sensor_id.instance_id),
               started.error());
    // Kept in fatal_ besides being returned, so a failed thread start is not just this sensor's
    // error.
    fatal_ = started.error();
    return std::unexpected(started.error());
  }
  return wait_for_instance_ids(sensor_id, std::move(message_tx), std::move(response_rx));
}

std::expected<void, BridgeError> Backend::wait_for_instance_ids(
    const transport::SensorId& sensor_id, transport::SensorMessageSender messages,
    transport::SensorResponseReceiver responses) {
  // Blocks the calling thread until the device thread has filled in the identity; a sensor whose
  // identity is already known goes straight on to registration.
  for (int check = 1; sensor_id.awaiting_identity(); ++check) {
    // A device thread that has ended (its message channel is closed) never
    // completes the identity; waiting out the checks would only hold up the
    // back end's loop, and with it every other sensor and client command.
    const bool ended = !messages.is_connected();
    // Asked again because the thread may have given its identity and then ended between the loop's
    // test and the look at the channel. Such a sensor is still registered.
    if (ended && !sensor_id.awaiting_identity()) break;
    // The last check gives up without sleeping, so N checks wait N - 1 intervals. The close tells
    // a thread that still runs to end; on a closed channel its result does not matter.
    if (check == kIdentityChecks || ended) {
      (void)messages.send(transport::SensorMessage{
          protocol::Command{protocol::Command::CloseDevice{sensor_id.serial_number}}});
      put_off_.put_off(sensor_id);
      return std::unexpected(BridgeError::SensorNotReadyToConnect());
    }
    clock_.sleep(kIdentityPollInterval);
    TAVO_TRACE("Command-handler waited 100 ms for sensor-identifiers update: {}",
               debug_text(sensor_id.instance_id));
  }
  // The record takes the identity the device thread has just given, so that its
  // start report, which may come before the next scan, names the serial
  // number the clients know.
  transport::SensorId identified = sensor_id;
  transport::sensor::update_info(identified);
  // The record takes over both channel ends; on the failing return above they are destroyed with
  // the parameters. Setting last_response to now counts the sensor's silence from its registration
  // and not from an empty time.
  active_.push_back(ActiveSensor{
      .messages = std::move(messages),
      .responses = std::move(responses),
      .sensor_id = std::move(identified),
      .last_response = now(),
      .error_count = 0,
  });
  // Comes after the record is added, so that the list request can reach the new sensor too.
  return send_devices_info();
}

}  // namespace tavo::backend
