// One Ky sensor behind the Dravon driver: everything the program keeps about
// it while it stays connected.
//
// The Dravon back end's device thread builds the object with the sensor's
// transport and queue ends and drives it on that thread; every Ky operation
// (line exchange, device type, commands, sampling) acts on its fields there,
// without locks. Building it sends nothing and touches no device. Dropping a
// sensor that still runs closes it first (sensor_commands.h); dropping the
// transport then closes the device.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "device_sync/usb_sof_barrier.h"
#include "protocol/bridge_error.h"
#include "protocol/device_records.h"
#include "sensors/ky/driver/ky_sync.h"
#include "sensors/ky/protocol/line_classes.h"
#include "sensors/ky/protocol/line_reader.h"
#include "transport/device_channels.h"
#include "transport/sensor_transport.h"
#include "util/clock.h"
#include "util/log_limiter.h"

namespace tavo::sensors::ky::driver {

class KyDeviceType;

using protocol::BridgeError;
template <typename T>
using KyResult = std::expected<T, BridgeError>;

struct KySensor {
  // The sensor with an empty line reader and the default device type. `clock`
  // paces every wait of the sensor's operations and must outlive it.
  KySensor(std::unique_ptr<transport::SensorTransport> transport,
           transport::SensorMessageReceiver message_rx, transport::SensorResponseSender response_tx,
           transport::EventSender event_tx, std::uint8_t usb_root_hub,
           device_sync::UsbSofBarrier sof_barrier, util::Clock& clock = util::steady_clock());
  ~KySensor();
  KySensor(const KySensor&) = delete;
  KySensor& operator=(const KySensor&) = delete;

  // The serial number of a fresh identity from the transport: what "KySensor ({})"
  // log texts show.
  std::string label() const;

  // Puts the sensor's device record on the event queue and clears `error`;
  // WebsocketError (record dropped, `error` kept) when the queue is closed.
  KyResult<void> send_device_info();

  // Logs Error "KySensor ({}) Inquiry Error {}", keeps the error's text for the
  // next device record (replacing an earlier one), counts it and sends a record.
  KyResult<void> record_error(BridgeError error);

  // True when the sensor's last firmware update started less than 10 whole
  // seconds ago, or when the device labels cannot tell (logged at Error).
  bool firmware_updated_status() const;

  // ---- the link to the device
  std::unique_ptr<transport::SensorTransport> transport;  // source of the SensorId
  wire::SensorDataLineReader line_reader;
  std::deque<wire::KyDataLine> data_lines;     // consumed by the sample processing
  std::deque<wire::KyResponseLine> responses;  // consumed by the exchange only

  // ---- what the sensor is
  std::unique_ptr<KyDeviceType> device_type;  // the default type until identified
  protocol::KySensorInfo sensor_info;
  std::optional<KySync> ky_sync;  // last frame-counter reading while not sampling
  device_sync::UsbSofBarrier sof_barrier;
  std::uint8_t usb_root_hub;  // 255 when no root hub was found

  // ---- state reported to the clients
  std::optional<std::string> error;  // shown once, in the next device record
  std::uint32_t error_count = 0;     // errors since the last good status check
  std::optional<std::uint32_t> sample_period_us;
  std::optional<device_sync::Instant> sampling_start;  // present while sampling
  std::optional<std::uint16_t> sof_start_frame;
  std::optional<device_sync::Instant> restart_issued;
  bool running = true;
  bool firmware_updating = false;
  bool firmware_update_required;  // initially: settings stored with test_fw_updates on

  // ---- queue ends
  transport::SensorMessageReceiver message_rx;
  transport::SensorResponseSender response_tx;
  transport::EventSender event_tx;

  util::Clock& clock;
  // Clients can repeat a command a thousand times a second: the warnings it
  // causes are kept to 10 per 10 s, as the server keeps each client's lines.
  log::RepeatLimiter repeated_warnings{std::chrono::seconds(10), 10};
};

}  // namespace tavo::sensors::ky::driver
