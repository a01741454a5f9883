/*
 * Runs the sensor back end for the server, keeping its device threads within a single run, and
 * supplies the factory that builds one from a set of channel ends.
 */
#include "server/usb_sensor_backend.h"

#include "util/log.h"

namespace tavo::server {

Result UsbSensorBackend::run(shared::UiProxy ui) {
  backend::DeviceThreadScope scope;
  auto ran = sensors_->run(ui, scope);
  // Joined before faulted() is read, so that a fault late in a thread still counts.
  scope.join_all();
  if (scope.faulted()) TAVO_ERROR("A device thread of the back end ended with a fault");
  return ran;
}

BackendFactory usb_sensor_backend_factory(backend::BackendOptions options) {
  return [options = std::move(options)](BackendEnds ends)
             -> std::expected<std::unique_ptr<SensorBackend>, protocol::BridgeError> {
    auto built =
        backend::Backend::create(std::move(ends.events), std::move(ends.disconnects),
                                 std::move(ends.commands), std::move(ends.responses), options);
    if (!built) return std::unexpected(built.error());
    return std::make_unique<UsbSensorBackend>(std::move(*built));
  };
}

}  // namespace tavo::server
