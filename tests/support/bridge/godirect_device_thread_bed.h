// For tests: one GoDirect device thread over the real HID transport
// (UsbHidHandle) and the fake hidapi, with a simulated device behind it, run
// on the test's own thread in virtual time.
//
// A scenario is a list of timed steps (send a message, count drops, close the
// channel); they run from the clock's sleep hook once their time, counted
// from the start of the run, has come. Events and responses are stamped with
// the virtual time at which the thread sent them (the start of the sleep that
// followed). The message channel closes at `limit`, which ends the thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/client_event.h"
#include "sensors/godirect/driver/run_device.h"
#include "sim/fake_hid_api.h"
#include "sim/godirect_simulator.h"
#include "sim/hooked_clock.h"
#include "transport/device_channels.h"
#include "transport/device_labels.h"
#include "transport/hid/usbhid_context.h"
#include "transport/hid/usbhid_handle.h"
#include "util/channel.h"

namespace tavo::sensors::godirect::driver::testing {

using namespace std::chrono_literals;

// A start command for `serial` at `period_us`, in the device's default mode.
inline protocol::Command::StartSampling start(const std::string& serial, std::uint32_t period_us) {
  return {{protocol::SensorStartCommand{.serial_number = serial,
                                        .sample_period_us = period_us,
                                        .device_mode = std::nullopt,
                                        .analog_out_channel = std::nullopt}}};
}

// The text of a sample batch.
inline std::string text(const protocol::Samples& samples) {
  return std::string(samples.values.begin(), samples.values.end());
}

struct Stamped {
  util::Clock::TimePoint at;
  protocol::ClientEvent event;
};
struct StampedResponse {
  util::Clock::TimePoint at;
  transport::SensorResponse response;
};

class DeviceThreadBed {
 public:
  explicit DeviceThreadBed(const sim::GoDirectProfile& profile, std::string serial = "0K1001D7")
      : device(std::make_shared<sim::GoDirectSimulator>(profile, serial)),
        serial_number(profile.order_code + "-" + serial) {
    cable = hid.plug(sim::hid_record("/dev/hidraw7", 0x08f7, 0x0010, serial), device, clock);
  }

  // Adds a step `after` the start of the run.
  void at(util::Clock::Duration after, std::function<void()> action) {
    steps.push_back({after, std::move(action)});
  }
  void send_at(util::Clock::Duration after, transport::SensorMessage message) {
    at(after, [this, message = std::move(message)] { (void)to_device.send(message); });
  }
  void command_at(util::Clock::Duration after, protocol::Command::Variant command) {
    send_at(after, transport::SensorMessage{protocol::Command{std::move(command)}});
  }
  // The thread gets no messages any more.
  void close_channel_at(util::Clock::Duration after) {
    at(after, [this] { to_device = {}; });
  }
  // The clients go away: the event channel closes.
  void close_events_at(util::Clock::Duration after) {
    at(after, [this] { to_clients = {}; });
  }

  // Sets the device up; nullopt when that failed (the run is then skipped).
  std::optional<protocol::BridgeError> set_up() {
    auto opened = hid.open_path("/dev/hidraw7");
    auto handle = transport::usbhid::UsbHidHandle::create(
        transport::usbhid::new_hid_sensor_id(cable->record()), std::move(*opened), clock);
    auto made = GdDevice::init(std::unique_ptr<transport::SensorTransport>(std::move(*handle)),
                               clock, labels);
    if (!made) return made.error();
    gd.emplace(std::move(*made));
    return std::nullopt;
  }

  // Runs the device thread until it ends (the channel closes at `limit` at the latest).
  GdResult<void> run(util::Clock::Duration limit = 5s) {
    if (!gd) {
      if (auto failed = set_up()) return std::unexpected(*failed);
    }
    start = clock.now();
    close_channel_at(limit);
    clock.set_on_sleep([this](util::Clock::Duration slept) { on_sleep(slept); });
    auto [sender, receiver] = util::make_channel<transport::SensorMessage>();
    to_device = std::move(sender);
    auto [responses_in, responses_out] = util::make_channel<transport::SensorResponse>();
    from_device = std::move(responses_out);
    auto [events_in, events_out] = util::make_channel<protocol::ClientEvent>();
    to_clients = std::move(events_out);
    run_steps(clock.now());
    auto result = model ? run_device(std::move(*gd), std::move(model), std::move(receiver),
                                     std::move(responses_in), std::move(events_in))
                        : run_device(std::move(*gd), std::move(receiver), std::move(responses_in),
                                     std::move(events_in));
    gd.reset();
    clock.set_on_sleep(nullptr);
    collect(clock.now());
    return result;
  }

  // The Ok payloads of type T that the clients received, in order.
  template <typename T>
  std::vector<T> events_of() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (const auto* ok = std::get_if<protocol::OkEvent>(&e.event.value))
        if (const auto* v = std::get_if<T>(&ok->value)) out.push_back(*v);
    return out;
  }
  template <typename T>
  std::vector<util::Clock::TimePoint> times_of() const {
    std::vector<util::Clock::TimePoint> out;
    for (const auto& e : events)
      if (const auto* ok = std::get_if<protocol::OkEvent>(&e.event.value))
        if (std::holds_alternative<T>(ok->value)) out.push_back(e.at);
    return out;
  }
  // The command bytes the device received, from the `first`-th on.
  std::vector<std::uint8_t> command_codes(std::size_t first = 0) const {
    std::vector<std::uint8_t> codes;
    const auto commands = device->commands();
    for (std::size_t i = first; i < commands.size(); ++i)
      if (commands[i].size() > 4) codes.push_back(commands[i][4]);
    return codes;
  }

  sim::HookedClock clock;
  transport::DeviceLabels labels{clock};
  std::shared_ptr<sim::GoDirectSimulator> device;
  sim::FakeHidApi hid;
  std::shared_ptr<sim::SimHidDevice> cable;
  std::string serial_number;  // as the bridge knows the device
  std::optional<GdDevice> gd;
  std::unique_ptr<GoDirectModel> model;  // none: the model of the order code
  util::Clock::TimePoint start{};
  std::vector<Stamped> events;
  std::vector<StampedResponse> responses;

 private:
  struct Step {
    util::Clock::Duration after;
    std::function<void()> action;
  };

  void on_sleep(util::Clock::Duration slept) {
    collect(clock.now() - slept);
    run_steps(clock.now());
  }
  void run_steps(util::Clock::TimePoint now) {
    for (auto& step : steps) {
      if (!step.action || start + step.after > now) continue;
      auto action = std::move(step.action);
      step.action = nullptr;
      action();
    }
  }
  void collect(util::Clock::TimePoint at) {
    while (auto e = to_clients.try_recv()) events.push_back({at, std::move(*e)});
    while (auto r = from_device.try_recv()) responses.push_back({at, std::move(*r)});
  }

  std::vector<Step> steps;
  transport::SensorMessageSender to_device;
  transport::SensorResponseReceiver from_device;
  transport::EventReceiver to_clients;
};

}  // namespace tavo::sensors::godirect::driver::testing
