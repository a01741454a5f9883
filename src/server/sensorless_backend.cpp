/*
 * Answers back-end commands on a machine without sensors by polling the command channel and
 * replying on the event or response channel. Each pass handles at most one command, and the loop
 * pauses only when none was received, so a backlog is worked off without delay. Commands without a
 * branch here are taken and dropped.
 */
#include "server/sensorless_backend.h"

#include "backend/dravon_driver.h"
#include "protocol/client_event.h"
#include "util/log.h"

namespace tavo::server {

using namespace std::chrono_literals;
using backend::BackendCommand;
using backend::BackendResponse;
using protocol::BridgeError;

Result SensorlessBackend::set_scanning(bool enable) {
  scanning_ = enable;
  return {};
}

Result SensorlessBackend::run(app::UiProxy) {
  TAVO_INFO("Backend running without sensor transports");
  for (;;) {
    auto command = ends_.commands.try_recv();
    if (!command) {
      // Only a closed channel ends the loop here; an empty one leads to the pause below.
      if (command.error() == util::TryRecvError::Closed)
        return std::unexpected(BridgeError::BackendFailed("receiving on a closed channel"));
      // The pause bounds how long a new command may wait: about 20 ms with clients connected,
      // about 200 ms while idle, where fewer wake-ups matter more than a quick answer.
      clock_.sleep(clients_connected_ ? 20ms : 200ms);
      continue;
    }
    auto& value = command->value;
    if (std::holds_alternative<BackendCommand::GetDevicesInfo>(value)) {
      if (!ends_.events.send(protocol::ClientEvent::ok(protocol::OkEvent::DevicesInfo{}))) {
        TAVO_ERROR("Failed to send devices info: {}", BridgeError::WebsocketError());
        return {};
      }
    } else if (std::holds_alternative<BackendCommand::GetInstanceIds>(value)) {
      // An empty list is still sent, since the requester waits for a response. If the send fails,
      // the loop ends with success, unlike the driver check below, which returns an error.
      if (!ends_.responses.send(BackendResponse{BackendResponse::SensorInstances{}})) {
        TAVO_ERROR("Failed to get a list of sensor instance ids: {}",
                   protocol::backend_failed_closed_channel());
        return {};
      }
    } else if (auto* scan = std::get_if<BackendCommand::ScanningEnable>(&value)) {
      (void)set_scanning(scan->enable);
    } else if (std::holds_alternative<BackendCommand::ClientConnected>(value)) {
      clients_connected_ = true;
    } else if (std::holds_alternative<BackendCommand::ClientDisconnected>(value)) {
      clients_connected_ = false;
    } else if (std::holds_alternative<BackendCommand::DetectDriverStatus>(value)) {
      const auto status = backend::dravon::driver::detect_driver_status();
      if (!ends_.responses.send(BackendResponse{BackendResponse::DriverStatus{status}}))
        return std::unexpected(protocol::backend_failed_closed_channel());
    }
  }
}

BackendFactory sensorless_backend_factory(util::Clock& clock) {
  return [&clock](BackendEnds ends)
             -> std::expected<std::unique_ptr<SensorBackend>, protocol::BridgeError> {
    return std::make_unique<SensorlessBackend>(std::move(ends), clock);
  };
}

}  // namespace tavo::server
