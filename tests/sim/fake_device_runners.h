// Sensor families for back-end tests: the bridge's own families (their claims)
// with fake runners. Every device thread the back end starts (Ky behind the
// Dravon platform, GoDirect behind the fake hidapi) records the
// messages it receives and answers each one as the test's responder says (Ack
// by default; none: it stays silent). It ends when its message channel
// closes, or on CloseDevices or CloseDevice with its own serial number. The
// GoDirect runner completes its device's identity first, unless told not to,
// or fails its set-up when told to (as with a device that answers garbage).
//
// The test waits for the device threads in real time, bounded by a patience.
// Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/basic_device_runner.h"
#include "transport/sensor_family.h"

namespace sim {

class FakeDevices {
 public:
  using Responder = std::function<std::optional<tavo::transport::SensorResponse>(
      const tavo::transport::SensorMessage&)>;
  static constexpr std::chrono::milliseconds kPatience{10000};

  struct Device {
    std::string instance_id;
    std::vector<tavo::transport::SensorMessage> received;
    bool identified = false;
    bool ended = false;
  };

  // The Ky and GoDirect families with the fake runners.
  std::vector<tavo::transport::SensorFamily> families();
  // The same families with the basic runner (sim/basic_device_runner.h), whose
  // devices this object does not see.
  std::vector<tavo::transport::SensorFamily> basic_families();

  void set_responder(Responder responder);
  void set_identify(bool identify);
  // Set: every GoDirect set-up fails with `error` before its identity, and
  // its device thread ends.
  void set_setup_failure(std::optional<tavo::protocol::BridgeError> error);

  // Every device thread started so far, in order of start.
  std::vector<Device> devices() const;
  std::size_t started() const;
  // The messages of the latest device thread of `instance_id`.
  std::vector<tavo::transport::SensorMessage> received(std::string_view instance_id) const;

  // Wait until the latest device thread of `instance_id` has received `count`
  // messages (its answers are sent by then) / has ended (its message channel closed).
  bool wait_received(std::string_view instance_id, std::size_t count,
                     std::chrono::milliseconds patience = kPatience);
  // Waits until the latest device thread of `instance_id` has received `message`.
  bool wait_received(std::string_view instance_id, const tavo::transport::SensorMessage& message,
                     std::chrono::milliseconds patience = kPatience);
  bool wait_ended(std::string_view instance_id, std::chrono::milliseconds patience = kPatience);
  // Waits until `count` device threads have started their runner.
  bool wait_started(std::size_t count, std::chrono::milliseconds patience = kPatience);
  // Waits until `count` GoDirect device threads have completed their identity.
  bool wait_identified(std::size_t count, std::chrono::milliseconds patience = kPatience);

 private:
  void serve(std::size_t index, tavo::transport::SensorTransport& transport,
             tavo::transport::SensorMessageReceiver& messages,
             const tavo::transport::SensorResponseSender& responses);
  std::size_t add(std::string instance_id);
  const Device* latest_locked(std::string_view instance_id) const;
  template <typename Done>
  bool wait_for(std::chrono::milliseconds patience, Done done);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Device> devices_;
  Responder responder_;
  bool identify_ = true;
  std::optional<tavo::protocol::BridgeError> setup_failure_;
};

}  // namespace sim
