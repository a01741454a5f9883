/*
 * Stands in for the device threads of the Ky and GoDirect families, so tests can see which devices
 * were started and what they were sent. The runners from `families` enter each device in
 * `devices_` and then loop in `serve`, answering and recording messages until a close command or
 * the end of the channel. Tests steer them through the setters and block in the `wait_` methods.
 * One mutex guards all of this state, and `changed_` is notified whenever a device entry changes.
 * The runners capture `this`, so the object must outlive them.
 */
#include "sim/fake_device_runners.h"

#include <algorithm>

#include "sensors/godirect/family.h"
#include "sensors/ky/family.h"

namespace sim {

namespace {

using tavo::protocol::BridgeError;
using tavo::protocol::Command;
using tavo::transport::SensorId;
using tavo::transport::SensorMessage;
using tavo::transport::SensorResponse;

// Tells whether a message ends the device's loop: `CloseDevices` ends every device, `CloseDevice`
// just the one whose serial number it names.
bool closes(const SensorMessage& message, const std::string& serial_number) {
  const auto* command = std::get_if<Command>(&message.value);
  if (!command) return false;
  if (command->is<Command::CloseDevices>()) return true;
  const auto* close = command->get_if<Command::CloseDevice>();
  return close && close->serial_number == serial_number;
}

}  // namespace

// The returned index stays valid because entries are appended and not removed; a device plugged in
// again gets a new entry.
std::size_t FakeDevices::add(std::string instance_id) {
  std::lock_guard lock(mutex_);
  devices_.push_back(Device{std::move(instance_id), {}, false, false});
  changed_.notify_all();
  return devices_.size() - 1;
}

void FakeDevices::serve(std::size_t index, tavo::transport::SensorTransport& transport,
                        tavo::transport::SensorMessageReceiver& messages,
                        const tavo::transport::SensorResponseSender& responses) {
  while (auto message = messages.recv()) {
    Responder responder;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock but called outside it, so a slow responder blocks no one and may
      // itself use this object's methods. A replacement takes effect from the next message.
      responder = responder_;
    }
    // Without a responder each message is acknowledged; a responder that returns nothing leaves
    // the message unanswered.
    const auto answer =
        responder ? responder(*message) : std::optional(SensorResponse{SensorResponse::Ack{}});
    if (answer) (void)responses.send(*answer);
    // Reads the identity anew for each message, as the serial number may change once a device is
    // identified.
    const bool last = closes(*message, current_identity(transport).serial_number);
    {
      std::lock_guard lock(mutex_);
      // Recorded after the answer was sent, so a test woken by `wait_received` knows that the
      // answer has already been attempted.
      devices_[index].received.push_back(*message);
      changed_.notify_all();
    }
    if (last) break;
  }
  // A real device thread has let go of its message channel by the time it has
  // ended: close it before telling the test, so a send after `wait_ended`
  // always finds the channel closed.
  { tavo::transport::SensorMessageReceiver closed = std::move(messages); }
  std::lock_guard lock(mutex_);
  devices_[index].ended = true;
  changed_.notify_all();
}

std::vector<tavo::transport::SensorFamily> FakeDevices::families() {
  tavo::transport::SensorFamily ky = tavo::sensors::ky::family();
  ky.runner = [this](tavo::transport::OpenedDevice device)
      -> std::expected<tavo::transport::DeviceRun, BridgeError> {
    return [this, device = std::move(device)]() mutable -> std::expected<void, BridgeError> {
      // A Ky device is entered when its run starts, whereas a GoDirect device is entered by the
      // runner itself, before there is a run.
      serve(add(device.transport->sensor_id().instance_id), *device.transport, device.messages,
            device.responses);
      return {};
    };
  };
  tavo::transport::SensorFamily godirect = tavo::sensors::godirect::family();
  godirect.runner = [this](tavo::transport::OpenedDevice device)
      -> std::expected<tavo::transport::DeviceRun, BridgeError> {
    const std::size_t index = add(device.transport->sensor_id().instance_id);
    bool identify = false;
    {
      std::lock_guard lock(mutex_);
      identify = identify_;
      // The failed device still counts for `wait_started`, and is marked as ended because no run
      // will follow to do so. Ky devices ignore this setting.
      if (setup_failure_) {
        devices_[index].ended = true;
        changed_.notify_all();
        return std::unexpected(*setup_failure_);
      }
    }
    // Plays a successful identification: the completed identity is merged into the transport, and
    // `identified` is set after that, so `wait_identified` cannot return too early. The lock is
    // not held during the merge.
    if (identify) {
      SensorId complete = current_identity(*device.transport);
      complete.incomplete = nullptr;
      complete.product_name = "GDX-HD";
      complete.device_number = 1;
      if (auto merged = device.transport->update_sensor_info(complete); !merged)
        return std::unexpected(merged.error());
      std::lock_guard lock(mutex_);
      devices_[index].identified = true;
      changed_.notify_all();
    }
    return [this, index, device = std::move(device)]() mutable -> std::expected<void, BridgeError> {
      serve(index, *device.transport, device.messages, device.responses);
      return {};
    };
  };
  return {std::move(ky), std::move(godirect)};
}

std::vector<tavo::transport::SensorFamily> FakeDevices::basic_families() {
  std::vector<tavo::transport::SensorFamily> basic = families();
  // Replaces the recording runners, so devices of these families do not appear in `devices_` and
  // the setters do not affect them.
  for (auto& family : basic) family.runner = sim::basic_device_runner();
  return basic;
}

void FakeDevices::set_setup_failure(std::optional<BridgeError> error) {
  std::lock_guard lock(mutex_);
  setup_failure_ = std::move(error);
}

void FakeDevices::set_responder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void FakeDevices::set_identify(bool identify) {
  std::lock_guard lock(mutex_);
  identify_ = identify;
}

std::vector<FakeDevices::Device> FakeDevices::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

std::size_t FakeDevices::started() const {
  std::lock_guard lock(mutex_);
  return devices_.size();
}

const FakeDevices::Device* FakeDevices::latest_locked(std::string_view instance_id) const {
  // Searches from the back, so after a second plug-in with the same instance id the newer entry is
  // found. The pointer is good only while the lock is held, since adding a device may move the
  // entries.
  const auto found = std::find_if(devices_.rbegin(), devices_.rend(), [&](const Device& device) {
    return device.instance_id == instance_id;
  });
  return found == devices_.rend() ? nullptr : &*found;
}

std::vector<SensorMessage> FakeDevices::received(std::string_view instance_id) const {
  std::lock_guard lock(mutex_);
  const Device* device = latest_locked(instance_id);
  return device ? device->received : std::vector<SensorMessage>{};
}

// `done` runs with the mutex held, so it must use `latest_locked` and not `received`, which would
// lock again. It is checked before waiting, so an event that has already happened counts; the
// result is false if patience runs out first.
template <typename Done>
bool FakeDevices::wait_for(std::chrono::milliseconds patience, Done done) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, patience, done);
}

bool FakeDevices::wait_received(std::string_view instance_id, std::size_t count,
                                std::chrono::milliseconds patience) {
  return wait_for(patience, [&] {
    const Device* device = latest_locked(instance_id);
    return device && device->received.size() >= count;
  });
}

bool FakeDevices::wait_received(std::string_view instance_id,
                                const tavo::transport::SensorMessage& message,
                                std::chrono::milliseconds patience) {
  return wait_for(patience, [&] {
    const Device* device = latest_locked(instance_id);
    return device && std::find(device->received.begin(), device->received.end(), message) !=
                         device->received.end();
  });
}

bool FakeDevices::wait_ended(std::string_view instance_id, std::chrono::milliseconds patience) {
  return wait_for(patience, [&] {
    const Device* device = latest_locked(instance_id);
    return device && device->ended;
  });
}

bool FakeDevices::wait_started(std::size_t count, std::chrono::milliseconds patience) {
  return wait_for(patience, [&] { return devices_.size() >= count; });
}

bool FakeDevices::wait_identified(std::size_t count, std::chrono::milliseconds patience) {
  // Counts entries, not distinct devices: one device identified on two plug-ins counts twice.
  return wait_for(patience, [&] {
    return static_cast<std::size_t>(std::count_if(devices_.begin(), devices_.end(),
                                                  [](const Device& d) { return d.identified; })) >=
           count;
  });
}

}  // namespace sim
