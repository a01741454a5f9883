/*
 * Copies the device thread's state into a record, wraps it in an OkEvent and sends it on the event
 * channel. Building a record changes nothing in the state; the shared send step clears the pending
 * error after a successful send, so a failed report leaves it for the next one.
 */
#include "sensors/godirect/driver/device_reports.h"

#include "protocol/client_event.h"

namespace tavo::sensors::godirect::driver::godirect_device {

using protocol::BridgeError;
using protocol::ClientEvent;
using protocol::OkEvent;

namespace {

// Sends a report; a delivered one clears the pending error text.
template <typename Record>
GdResult<void> send_report(GoDirectDevice& state, Record record) {
  // Built in place: moving a finished OkEvent in trips a false
  // uninitialised-use warning of g++ 12.
  ClientEvent event;
  // std::get needs a default-made event to hold an OkEvent already; otherwise it throws.
  std::get<OkEvent>(event.value).value.emplace<Record>(std::move(record));
  if (!state.events.send(std::move(event))) return std::unexpected(BridgeError::WebsocketError());
  state.pending_error.reset();
  return {};
}

}  // namespace

protocol::GoDirectModesInfo modes_info(const GoDirectDevice& state) {
  protocol::GoDirectModesInfo info;
  // The modes come from the model, which combines its own mode with the device's sensor table.
  info.modes = state.model->modes(state.device);
  info.device_instance_id = state.device.transport().sensor_id().instance_id;
  info.serial_number = state.device.transport().sensor_id().serial_number;
  info.device_name = std::string(state.model->model_name());
  info.error = state.pending_error;
  info.sampling = state.started_at.has_value();
  return info;
}

GdResult<void> send_modes_info(GoDirectDevice& state) {
  return send_report(state, modes_info(state));
}

GdResult<void> send_device_info(GoDirectDevice& state) {
  // Built before the send, while the pending error is still set, so the inner and outer records
  // carry the same error text.
  protocol::GoDirectModesInfo modes = modes_info(state);
  const transport::SensorId id = state.device.transport().sensor_id();
  protocol::DeviceInfo info;
  info.device_instance_id = id.instance_id;
  info.serial_number = id.serial_number;
  // This is the transport's product name, while the inner modes record carries the model's name.
  info.device_name = id.product_name;
  info.device_number = id.device_number;
  info.sampling = state.started_at.has_value();
  info.sample_period_us = state.sample_period_us;
  info.error = state.pending_error;
  info.firmware_updating = state.firmware_updating;
  info.firmware_update_required = state.firmware_update_required;
  info.godirect_modes = std::move(modes);
  return send_report(state, std::move(info));
}

}  // namespace tavo::sensors::godirect::driver::godirect_device
