// The simulated USB system of `tavo_core_sim`: the layers the back end is
// built on (sim::SimUsbLayers) and the devices of a scenario on them, each
// plugged in and pulled out at its times.
//
// A Ky sensor is a KySensorSim behind a SimUsbDevice, attached to the
// simulated Dravon platform at the location path of its hub and port and
// announced to the libusb hot-plug watch (bus hub + 1); sensors on one hub
// share its frame counter. A GoDirect device is a GoDirectSimulator behind a
// SimHidDevice, plugged into the fake hidapi. Every plug-in brings a device
// that was just switched on; the cable's bytes go to the transcript, if any.
//
// `apply_due` and `run` are called by one thread at a time (the program's
// start-up, then its scenario thread); the layers are used by the back end
// on its own threads, which the simulated devices allow.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/core_sim/scenario.h"
#include "sim/core_sim/transcript.h"
#include "sim/ky_sensor_sim.h"
#include "sim/sim_usb_layers.h"
#include "util/clock.h"

namespace sim::core_sim {

// The HID identifiers the simulated GoDirect devices report.
inline constexpr std::uint16_t kGoDirectVendorId = 0x08F7;
inline constexpr std::uint16_t kGoDirectProductId = 0x0010;

class SimulatedBus {
 public:
  using TimePoint = tavo::util::Clock::TimePoint;

  // Times of the scenario count from `start` on `clock`, which must outlive
  // the bus; `transcript` may be null.
  SimulatedBus(Scenario scenario, tavo::util::Clock& clock, TimePoint start,
               std::shared_ptr<Transcript> transcript);

  std::shared_ptr<SimUsbLayers> layers() const { return layers_; }

  // Plugs in and pulls out what is due by `now`, in time order (a pull before
  // a plug-in of the same instant, then in the scenario's order). The time of
  // the next change, if any.
  std::optional<TimePoint> apply_due(TimePoint now);
  // Sleeps on the clock from change to change until the last one.
  void run();

  // The serial numbers of the devices plugged in now, in scenario order.
  std::vector<std::string> plugged() const;

 private:
  struct Change {
    TimePoint at;
    bool plug_in = true;
    std::size_t device = 0;
  };
  // What a plugged-in device leaves behind to be pulled out again.
  struct Attached {
    std::u16string dravon_path;
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::string hid_path;
  };

  void plug_in(std::size_t index, TimePoint now);
  void pull_out(std::size_t index);
  std::shared_ptr<KyUsbHub> hub(std::uint8_t number);

  Scenario scenario_;
  tavo::util::Clock& clock_;
  TimePoint start_;
  std::shared_ptr<Transcript> transcript_;
  std::shared_ptr<SimUsbLayers> layers_ = std::make_shared<SimUsbLayers>();
  std::vector<Change> changes_;  // in the order they happen
  std::size_t next_change_ = 0;
  std::map<std::uint8_t, std::shared_ptr<KyUsbHub>> hubs_;
  std::map<std::size_t, Attached> attached_;  // by device index
  std::uint8_t next_address_ = 2;
  unsigned next_hidraw_ = 0;
};

}  // namespace sim::core_sim
