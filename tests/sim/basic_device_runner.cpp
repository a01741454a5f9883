/*
 * Serves one device's message channel using only the identity its transport gives. Calling the
 * runner completes that identity first and returns the error if that fails; otherwise it hands
 * back a callable that owns the opened device and enters the service loop when called. The loop
 * reads the identity afresh for each message, and its answers and device records leave on two
 * separate channels.
 */
#include "sim/basic_device_runner.h"

#include <type_traits>
#include <utility>

#include "transport/device_labels.h"
#include "util/log.h"

namespace sim {

tavo::transport::SensorId current_identity(const tavo::transport::SensorTransport& transport) {
  tavo::transport::SensorId id = transport.sensor_id();
  tavo::transport::sensor::update_info(id);
  return id;
}

namespace {

using tavo::protocol::BridgeError;
using tavo::protocol::Command;

// Completes an identity still awaited from what the transport's listing told:
// the serial number listed, numbered within the provisional product.
std::expected<void, BridgeError> identify(tavo::transport::SensorTransport& transport) {
  tavo::transport::SensorId id = current_identity(transport);
  // A null `incomplete` means the identity is settled, so the transport is not updated.
  if (!id.incomplete) return {};
  tavo::transport::SensorId complete = id;
  complete.incomplete = nullptr;
  // Finding no number is not an error: the update then goes out with the device number the listing
  // gave.
  if (auto number =
          tavo::transport::device_labels::get_device_number(id.product_name, id.serial_number))
    complete.device_number = *number;
  return transport.update_sensor_info(std::move(complete));
}

}  // namespace

void serve_basic_device(tavo::transport::SensorTransport& transport,
                        std::optional<std::uint8_t> usb_root_hub,
                        tavo::transport::SensorMessageReceiver& messages,
                        const tavo::transport::SensorResponseSender& responses,
                        const tavo::transport::EventSender& events) {
  // The send result is dropped on purpose, so a closed response channel does not end the service.
  auto ack = [&] {
    (void)responses.send(tavo::transport::SensorResponse{tavo::transport::SensorResponse::Ack{}});
  };
  while (auto message = messages.recv()) {
    const tavo::transport::SensorId id = current_identity(transport);
    if (std::holds_alternative<tavo::transport::SensorMessage::StatusCheck>(message->value)) {
      ack();
      continue;
    }
    // Returns ahead of ack(), so a restart gets no response; the closing commands below do the
    // same.
    if (std::holds_alternative<tavo::transport::SensorMessage::Restart>(message->value)) {
      TAVO_INFO("Restart requested for {} ({}): closing it", id.product_name, id.instance_id);
      return;
    }
    const Command& command = std::get<Command>(message->value);
    if (command.is<Command::CloseDevices>()) return;
    // A CloseDevice naming another serial number falls through and is only acknowledged.
    if (const auto* close = command.get_if<Command::CloseDevice>();
        close && close->serial_number == id.serial_number)
      return;
    if (command.is<Command::DevicesInfo>()) {
      tavo::protocol::DeviceInfo info;
      info.device_instance_id = id.instance_id;
      info.serial_number = id.serial_number;
      info.device_name = id.product_name;
      info.device_number = id.device_number;
      info.usb_root_hub = usb_root_hub;
      // Built in place: moving a finished OkEvent in trips a false
      // uninitialised-use warning of g++ 12.
      tavo::protocol::ClientEvent event;
      // std::get throws unless a default-constructed ClientEvent already holds an OkEvent, so this
      // relies on that default.
      std::get<tavo::protocol::OkEvent>(event.value)
          .value.emplace<tavo::protocol::DeviceInfo>(std::move(info));
      (void)events.send(std::move(event));
    }
    // Acknowledged last, so a requested device record is already sent when its Ack goes out.
    ack();
  }
  // Reached only once recv() yields nothing; the returns inside the loop skip this log line.
  const tavo::transport::SensorId id = current_identity(transport);
  TAVO_INFO("Rx close for {} ({}) serial {}", id.product_name, id.instance_id, id.serial_number);
}

tavo::transport::DeviceRunner basic_device_runner() {
  return [](tavo::transport::OpenedDevice device)
             -> std::expected<tavo::transport::DeviceRun, BridgeError> {
    if (auto identified = identify(*device.transport); !identified)
      return std::unexpected(identified.error());
    // The lambda takes over the device, so its transport and channels live as long as the
    // callable; `mutable` lets the service use them as non-const.
    return [device = std::move(device)]() mutable -> std::expected<void, BridgeError> {
      serve_basic_device(*device.transport, device.usb_root_hub, device.messages, device.responses,
                         device.events);
      return {};
    };
  };
}

}  // namespace sim
