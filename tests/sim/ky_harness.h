// A Ky sensor object wired to a simulated sensor on a manual clock, with the
// other ends of its queues, for the Ky driver's tests. Header-only: it needs
// the Ky library, which the simulators do not link.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device_sync/usb_sof_barrier.h"
#include "sensors/ky/driver/ky_sensor.h"
#include "sim/ky_sensor_sim.h"
#include "sim/ky_sim_transport.h"
#include "transport/device_channels.h"
#include "util/channel.h"
#include "util/clock.h"

namespace sim {

// A client command as the back end hands it to a sensor thread.
inline tavo::transport::SensorMessage command_message(tavo::protocol::Command::Variant value) {
  return tavo::transport::SensorMessage{tavo::protocol::Command{std::move(value)}};
}

struct KyHarness {
  explicit KyHarness(std::shared_ptr<KySensorSim> device = KySensorSim::make("KY-WOK",
                                                                             "KY-WOK-00012"),
                     std::uint8_t usb_root_hub = 0)
      : KyHarness(std::move(device), usb_root_hub,
                  tavo::util::make_channel<tavo::transport::SensorMessage>(),
                  tavo::util::make_channel<tavo::transport::SensorResponse>(),
                  tavo::util::make_channel<tavo::protocol::ClientEvent>()) {}

  // The device records sent so far (other events are skipped).
  std::vector<tavo::protocol::DeviceInfo> device_records() {
    std::vector<tavo::protocol::DeviceInfo> out;
    while (auto event = events.try_recv()) {
      if (const auto* ok = event->ok_event()) {
        if (const auto* info = std::get_if<tavo::protocol::DeviceInfo>(&ok->value))
          out.push_back(*info);
      }
    }
    return out;
  }

  tavo::util::ManualClock clock;
  std::shared_ptr<KySensorSim> device;
  tavo::transport::SensorMessageSender messages;
  tavo::transport::SensorResponseReceiver responses;
  tavo::transport::EventReceiver events;
  tavo::sensors::ky::driver::KySensor sensor;

 private:
  KyHarness(
      std::shared_ptr<KySensorSim> device, std::uint8_t usb_root_hub,
      std::pair<tavo::transport::SensorMessageSender, tavo::transport::SensorMessageReceiver> m,
      std::pair<tavo::transport::SensorResponseSender, tavo::transport::SensorResponseReceiver> r,
      std::pair<tavo::transport::EventSender, tavo::transport::EventReceiver> e)
      : device(std::move(device)),
        messages(std::move(m.first)),
        responses(std::move(r.second)),
        events(std::move(e.second)),
        sensor(make_ky_sim_transport(this->device, clock), std::move(m.second), std::move(r.first),
               std::move(e.first), usb_root_hub, tavo::device_sync::UsbSofBarrier(clock), clock) {}
};

// A sensor object on a clock and start-of-frame barrier shared with other
// sensors, as the sensors of one start command meet: `clock` and the
// barrier's clock must outlive it.
struct KySharedHarness {
  KySharedHarness(std::shared_ptr<KySensorSim> device, std::uint8_t usb_root_hub,
                  tavo::util::ManualClock& clock, tavo::device_sync::UsbSofBarrier barrier)
      : KySharedHarness(std::move(device), usb_root_hub, clock, std::move(barrier),
                        tavo::util::make_channel<tavo::transport::SensorMessage>(),
                        tavo::util::make_channel<tavo::transport::SensorResponse>(),
                        tavo::util::make_channel<tavo::protocol::ClientEvent>()) {}

  tavo::util::ManualClock& clock;
  std::shared_ptr<KySensorSim> device;
  tavo::transport::SensorMessageSender messages;
  tavo::transport::SensorResponseReceiver responses;
  tavo::transport::EventReceiver events;
  tavo::sensors::ky::driver::KySensor sensor;

 private:
  KySharedHarness(
      std::shared_ptr<KySensorSim> device, std::uint8_t usb_root_hub,
      tavo::util::ManualClock& clock, tavo::device_sync::UsbSofBarrier barrier,
      std::pair<tavo::transport::SensorMessageSender, tavo::transport::SensorMessageReceiver> m,
      std::pair<tavo::transport::SensorResponseSender, tavo::transport::SensorResponseReceiver> r,
      std::pair<tavo::transport::EventSender, tavo::transport::EventReceiver> e)
      : clock(clock),
        device(std::move(device)),
        messages(std::move(m.first)),
        responses(std::move(r.second)),
        events(std::move(e.second)),
        sensor(make_ky_sim_transport(this->device, clock), std::move(m.second), std::move(r.first),
               std::move(e.first), usb_root_hub, std::move(barrier), clock) {}
};

}  // namespace sim
