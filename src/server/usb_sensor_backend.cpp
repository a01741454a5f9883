#include "server/usb_sensor_backend.h"

#include "sensors/godirect/driver/run_device.h"
#include "sensors/ky/driver/ky_runner.h"
#include "util/log.h"

namespace tavo::server {

Result UsbSensorBackend::run(shared::UiProxy ui) {
  backend::DeviceThreadScope scope;
  auto ran = sensors_->run(ui, scope);
  scope.join_all();
  if (scope.faulted()) TAVO_ERROR("A device thread of the back end ended with a fault");
  return ran;
}

backend::DeviceRunners bridge_device_runners(util::Clock& clock) {
  backend::DeviceRunners runners = backend::basic_device_runners();
  runners.ky = sensors::ky::driver::ky_sensor_factory(clock);
  runners.godirect = sensors::godirect::driver::device_start();
  return runners;
}

BackendFactory usb_sensor_backend_factory(backend::BackendOptions options) {
  if (!options.runners.ky || !options.runners.godirect) {
    backend::DeviceRunners bridge =
        bridge_device_runners(options.clock ? *options.clock : util::steady_clock());
    if (!options.runners.ky) options.runners.ky = std::move(bridge.ky);
    if (!options.runners.godirect) options.runners.godirect = std::move(bridge.godirect);
  }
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
