#include "sensors/ky/driver/ky_runner.h"

#include <memory>

#include "sensors/ky/driver/ky_sensor.h"
#include "sensors/ky/driver/sensor_thread.h"

namespace tavo::sensors::ky::driver {

backend::dravon::context::KySensorFactory ky_sensor_factory(util::Clock& clock) {
  return [&clock](std::unique_ptr<backend::SensorTransport> transport,
                  backend::SensorMessageReceiver messages, backend::SensorResponseSender responses,
                  backend::EventSender events, std::uint8_t usb_root_hub,
                  device_sync::UsbSofBarrier barrier) -> backend::dravon::context::KySensorRun {
    auto sensor =
        std::make_shared<KySensor>(std::move(transport), std::move(messages), std::move(responses),
                                   std::move(events), usb_root_hub, std::move(barrier), clock);
    return [sensor = std::move(sensor)]() -> std::expected<void, protocol::BridgeError> {
      return run(*sensor);
    };
  };
}

}  // namespace tavo::sensors::ky::driver
