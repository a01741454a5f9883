/*
 * Holds a sensor's state and reports it to clients as device records. Most fields are set by other
 * driver code; `send_device_info` takes a snapshot of them, and `record_error` stores a failure
 * and sends it through the same path. The update check relies on start times kept in the device
 * labels, which outlive the sensor object and so still count after a restart.
 */
#include "sensors/ky/driver/ky_sensor.h"

#include <chrono>

#include "protocol/client_event.h"
#include "sensors/ky/driver/device_types.h"
#include "sensors/ky/driver/sensor_commands.h"
#include "shared/tavo_settings.h"
#include "transport/device_labels.h"
#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::sensors::ky::driver {

namespace {

// With no settings stored this is false, so test updates have to be switched on explicitly.
bool test_fw_updates_stored() {
  const auto settings = shared::stored_settings();
  return settings && settings->test_fw_updates;
}

}  // namespace

// Does no device I/O: the type stays at its default until the sensor has been identified.
KySensor::KySensor(std::unique_ptr<transport::SensorTransport> transport,
                   transport::SensorMessageReceiver message_rx,
                   transport::SensorResponseSender response_tx, transport::EventSender event_tx,
                   std::uint8_t usb_root_hub, device_sync::UsbSofBarrier sof_barrier,
                   util::Clock& clock)
    : transport(std::move(transport)),
      device_type(default_device_type()),
      sof_barrier(std::move(sof_barrier)),
      usb_root_hub(usb_root_hub),
      firmware_update_required(test_fw_updates_stored()),
      message_rx(std::move(message_rx)),
      response_tx(std::move(response_tx)),
      event_tx(std::move(event_tx)),
      clock(clock) {}

KySensor::~KySensor() {
  TAVO_DEBUG("KySensor destructor");
  // A sensor that is not running has nothing to close. A destructor cannot return the failure of
  // `close`, so it is logged.
  if (!running) return;
  if (auto closed = close(*this); !closed)
    TAVO_ERROR("While closing KySensor ({}), error: {}", label(), util::debug_text(closed.error()));
}

std::string KySensor::label() const { return transport->sensor_id().serial_number; }

KyResult<void> KySensor::send_device_info() {
  auto id = transport->sensor_id();
  protocol::DeviceInfo info{
      .device_instance_id = std::move(id.instance_id),
      .serial_number = std::move(id.serial_number),
      .device_name = std::move(id.product_name),
      .device_number = id.device_number,
      .sampling = sampling_start.has_value(),
      .sample_period_us = sample_period_us,
      .error = error,
      .firmware_updating = firmware_updating,
      .firmware_update_required = firmware_update_required,
      .usb_root_hub = usb_root_hub,
      .kysensor_info = sensor_info,
      .godirect_modes = std::nullopt,
  };
  // Built in place: moving a finished OkEvent in trips a false uninitialised-use
  // warning of g++ 12.
  protocol::ClientEvent event;
  std::get<protocol::OkEvent>(event.value).value.emplace<protocol::DeviceInfo>(std::move(info));
  if (const auto sent = event_tx.send(std::move(event)); !sent)
    return std::unexpected(BridgeError::WebsocketError());
  // An error is reported once. It is cleared after the send has succeeded, so a failed send keeps
  // it for the next record.
  error.reset();
  return {};
}

// Returns the outcome of sending the record, not the failure itself, so success means the client
// was told.
KyResult<void> KySensor::record_error(BridgeError failure) {
  std::string text = failure.to_string();
  TAVO_ERROR("KySensor ({}) Inquiry Error {}", label(), text);
  error = std::move(text);
  ++error_count;
  return send_device_info();
}

// True while an update started less than ten seconds ago, whether or not it completed.
bool KySensor::firmware_updated_status() const {
  const auto id = transport->sensor_id();
  const auto info =
      transport::device_labels::firmware_update_info(id.product_name, id.serial_number);
  if (!info) {
    TAVO_ERROR("KySensor ({}) failed to get firmware updated status: {}", label(), info.error());
    // An unreadable history counts as a recent update, which holds back a new one.
    return true;
  }
  if (!*info) return false;
  // Truncated to whole seconds: 9.9 s counts as 9 and still blocks, 10.0 s does not.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now() - (*info)->started);
  return elapsed < std::chrono::seconds(10);
}

}  // namespace tavo::sensors::ky::driver
