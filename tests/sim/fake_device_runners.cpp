#include "sim/fake_device_runners.h"

#include <algorithm>

namespace sim {

namespace {

using tavo::backend::SensorId;
using tavo::backend::SensorMessage;
using tavo::backend::SensorResponse;
using tavo::protocol::BridgeError;
using tavo::protocol::Command;

SensorId current_identity(const tavo::backend::SensorTransport& transport) {
  SensorId id = transport.sensor_id();
  tavo::backend::sensor::update_info(id);
  return id;
}

bool closes(const SensorMessage& message, const std::string& serial_number) {
  const auto* command = std::get_if<Command>(&message.value);
  if (!command) return false;
  if (command->is<Command::CloseDevices>()) return true;
  const auto* close = command->get_if<Command::CloseDevice>();
  return close && close->serial_number == serial_number;
}

}  // namespace

std::size_t FakeDevices::add(std::string instance_id) {
  std::lock_guard lock(mutex_);
  devices_.push_back(Device{std::move(instance_id), {}, false, false});
  changed_.notify_all();
  return devices_.size() - 1;
}

void FakeDevices::serve(std::size_t index, tavo::backend::SensorTransport& transport,
                        tavo::backend::SensorMessageReceiver& messages,
                        const tavo::backend::SensorResponseSender& responses) {
  while (auto message = messages.recv()) {
    Responder responder;
    {
      std::lock_guard lock(mutex_);
      responder = responder_;
    }
    const auto answer =
        responder ? responder(*message) : std::optional(SensorResponse{SensorResponse::Ack{}});
    if (answer) (void)responses.send(*answer);
    const bool last = closes(*message, current_identity(transport).serial_number);
    {
      std::lock_guard lock(mutex_);
      devices_[index].received.push_back(*message);
      changed_.notify_all();
    }
    if (last) break;
  }
  // A real device thread has let go of its message channel by the time it has
  // ended: close it before telling the test, so a send after `wait_ended`
  // always finds the channel closed.
  { tavo::backend::SensorMessageReceiver closed = std::move(messages); }
  std::lock_guard lock(mutex_);
  devices_[index].ended = true;
  changed_.notify_all();
}

tavo::backend::DeviceRunners FakeDevices::runners() {
  tavo::backend::DeviceRunners runners;
  runners.ky =
      [this](std::unique_ptr<tavo::backend::SensorTransport> transport,
             tavo::backend::SensorMessageReceiver messages,
             tavo::backend::SensorResponseSender responses, tavo::backend::EventSender,
             std::uint8_t,
             tavo::device_sync::UsbSofBarrier) -> tavo::backend::dravon::context::KySensorRun {
    return [this, transport = std::move(transport), messages = std::move(messages),
            responses = std::move(responses)]() mutable -> std::expected<void, BridgeError> {
      serve(add(transport->sensor_id().instance_id), *transport, messages, responses);
      return {};
    };
  };
  runners.godirect = [this](std::unique_ptr<tavo::backend::SensorTransport> transport)
      -> std::expected<tavo::backend::usbhid::GoDirectRun, BridgeError> {
    const std::size_t index = add(transport->sensor_id().instance_id);
    bool identify = false;
    {
      std::lock_guard lock(mutex_);
      identify = identify_;
      if (setup_failure_) {
        devices_[index].ended = true;
        changed_.notify_all();
        return std::unexpected(*setup_failure_);
      }
    }
    if (identify) {
      SensorId complete = current_identity(*transport);
      complete.incomplete = nullptr;
      complete.product_name = "GDX-HD";
      complete.device_number = 1;
      if (auto merged = transport->update_sensor_info(complete); !merged)
        return std::unexpected(merged.error());
      std::lock_guard lock(mutex_);
      devices_[index].identified = true;
      changed_.notify_all();
    }
    return [this, index, transport = std::move(transport)](
               tavo::backend::SensorMessageReceiver messages,
               tavo::backend::SensorResponseSender responses,
               tavo::backend::EventSender) mutable -> std::expected<void, BridgeError> {
      serve(index, *transport, messages, responses);
      return {};
    };
  };
  return runners;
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
  return wait_for(patience, [&] {
    return static_cast<std::size_t>(std::count_if(devices_.begin(), devices_.end(),
                                                  [](const Device& d) { return d.identified; })) >=
           count;
  });
}

}  // namespace sim
