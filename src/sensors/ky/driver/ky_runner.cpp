/*
 * Turns an opened device into a sensor object and returns a run that drives it, leaving all device
 * traffic to the run.
 */
#include "sensors/ky/driver/ky_runner.h"

#include <memory>

#include "sensors/ky/driver/ky_sensor.h"
#include "sensors/ky/driver/sensor_thread.h"
#include "transport/dravon/dravon_context.h"

namespace tavo::sensors::ky::driver {

transport::DeviceRunner ky_runner(util::Clock& clock) {
  return [&clock](transport::OpenedDevice device)
             -> std::expected<transport::DeviceRun, protocol::BridgeError> {
    // A device without a known root hub gets the marker value, and one without a barrier gets its
    // own on the same clock.
    auto sensor = std::make_shared<KySensor>(
        std::move(device.transport), std::move(device.messages), std::move(device.responses),
        std::move(device.events),
        device.usb_root_hub.value_or(transport::dravon::context::kNoRootHub),
        device.barrier ? std::move(*device.barrier) : device_sync::UsbSofBarrier(clock), clock);
    // The run shares ownership, keeping the sensor alive until the run is destroyed.
    return [sensor = std::move(sensor)]() -> std::expected<void, protocol::BridgeError> {
      return run(*sensor);
    };
  };
}

}  // namespace tavo::sensors::ky::driver
