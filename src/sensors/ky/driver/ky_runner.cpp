#include "sensors/ky/driver/ky_runner.h"

#include <memory>

#include "backend/dravon_context.h"
#include "sensors/ky/driver/ky_sensor.h"
#include "sensors/ky/driver/sensor_thread.h"

namespace tavo::sensors::ky::driver {

backend::DeviceRunner ky_runner(util::Clock& clock) {
  return [&clock](backend::OpenedDevice device)
             -> std::expected<backend::DeviceRun, protocol::BridgeError> {
    auto sensor = std::make_shared<KySensor>(
        std::move(device.transport), std::move(device.messages), std::move(device.responses),
        std::move(device.events),
        device.usb_root_hub.value_or(backend::dravon::context::kNoRootHub),
        device.barrier ? std::move(*device.barrier) : device_sync::UsbSofBarrier(clock), clock);
    return [sensor = std::move(sensor)]() -> std::expected<void, protocol::BridgeError> {
      return run(*sensor);
    };
  };
}

}  // namespace tavo::sensors::ky::driver
