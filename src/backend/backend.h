// The back end, the sensor manager: finds the sensors that the sensor families
// claim on the enabled transports (transport/sensor_family.h), connects
// them under the cross-process device lock, runs one device thread per
// sensor, watches those threads and carries messages both ways between the
// command handler and the device threads.
//
// Ownership and threads: the BACKEND thread builds nothing itself; it is
// handed a `Backend` (made by `Backend::create` on the command loop), switches
// scanning on, calls `run` inside a `DeviceThreadScope` and leaves the scope
// only when every device thread has ended. Nothing else touches the back end.
// Device threads share with it only their two channels, the event and
// disconnect channels, the completion of their `SensorId` and, for devices
// behind the Dravon driver, the start-of-frame barrier.
//
// Every wait (the pause between passes, the identity wait) runs on the clock
// given at creation, which must outlive the back end and its device threads.
// The operations below are grouped as they are implemented: set-up and the
// loop (backend.cpp), the watchdog (watchdog.cpp), the connection policy
// (connection_policy.cpp), discovery and messaging (discovery.cpp); how a
// message reaches one device thread, through its command backlog when busy,
// is SensorDelivery's (sensor_delivery.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/active_sensor.h"
#include "backend/command_backlog.h"
#include "backend/device_threads.h"
#include "backend/put_off_sensors.h"
#include "backend/sensor_delivery.h"
#include "backend/usb_layers.h"
#include "device_sync/usb_sof_barrier.h"
#include "protocol/bridge_error.h"
#include "shared/tavo_settings.h"
#include "shared/ui_proxy.h"
#include "transport/dravon/dravon_context.h"
#include "transport/hid/usbhid_context.h"
#include "transport/libusb/hotplug_watcher.h"
#include "transport/sensor_family.h"
#include "util/clock.h"

namespace tavo::backend {

// What a back end is built from; every member has a production default.
struct BackendOptions {
  // None: the stored settings, else the built-in value.
  std::optional<shared::TavoSettings> settings = std::nullopt;
  // None: the steady clock.
  tavo::util::Clock* clock = nullptr;
  // None: the Linux layers.
  std::shared_ptr<UsbLayers> usb = nullptr;
  // The sensor families whose devices the transports list and run
  // (sensors/families.h); none: no device is listed.
  std::vector<transport::SensorFamily> families = {};
};

class Backend {
 public:
  static constexpr std::chrono::milliseconds kWatchdogPeriod{2000};
  static constexpr std::chrono::milliseconds kSilenceLimit{5000};
  static constexpr std::chrono::milliseconds kBusySleep{20};
  static constexpr std::chrono::milliseconds kIdleSleep{200};
  static constexpr std::chrono::milliseconds kPutOffTime{2500};
  static constexpr std::chrono::milliseconds kIdentityPollInterval{100};
  static constexpr int kIdentityChecks = 32;
  // The time one pass gives to commands at most before it polls the device
  // threads; tens of thousands of commands, far more than clients send in
  // normal use.
  static constexpr std::chrono::milliseconds kCommandTimePerPass{50};
  static constexpr std::size_t kSensorQueueBound = SensorDelivery::kSensorQueueBound;
  static constexpr std::size_t kChannelWindow = SensorDelivery::kChannelWindow;
  using Admission = SensorDelivery::Admission;

  // Builds the back end: logs the settings, makes the start-of-frame barrier,
  // then the Dravon transport, the libusb hot-plug watcher and the HID
  // transport the settings ask for, in that order, each transport with the
  // families that claim its devices. A libusb that cannot start fails the
  // build with its error, except where the system has no USB device nodes: the
  // back end then has no hot-plug watcher. HidApiErrorString when hidapi cannot
  // be used.
  static std::expected<std::unique_ptr<Backend>, protocol::BridgeError> create(
      transport::EventSender events, DisconnectSender disconnects, BackendCommandReceiver commands,
      BackendResponseSender responses, BackendOptions options = {});

  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  ~Backend();

  // ---- the loop (BACKEND thread)

  // Passes and pauses until a stop: the backend command channel closed
  // (BackendFailed "receiving on a closed channel"), a failed GetDevicesInfo
  // or SensorInstances answer (success), or the failure of ConnectNewSensors,
  // CloseAllDevices or a DriverStatus answer. Before it returns it closes the
  // message channel of every device thread, so `scope` can then be joined.
  std::expected<void, protocol::BridgeError> run(const shared::UiProxy& ui_proxy,
                                                 DeviceThreadScope& scope);
  // One pass without the pause: the queued commands (for kCommandTimePerPass
  // at most), then one response per device thread, the watchdog when due, and
  // the removals. None: go on. A run of GetDevicesInfo requests is answered
  // once, in its place; a device thread found ended is dropped before the
  // next command.
  std::optional<std::expected<void, protocol::BridgeError>> run_pass(
      const shared::UiProxy& ui_proxy, DeviceThreadScope& scope);
  // Whether the last pass left commands in the channel: `run` then goes on
  // with the next pass without the pause.
  bool commands_left() const { return commands_left_; }
  // The pause after a pass: 20 ms while clients are connected, 200 ms otherwise.
  tavo::util::Clock::Duration pause() const {
    return clients_connected_ ? tavo::util::Clock::Duration(kBusySleep)
                              : tavo::util::Clock::Duration(kIdleSleep);
  }
  // Drops every device thread's record, which closes its message channel.
  void close_device_channels();

  // ---- connection policy

  // Switches detection on or off for every transport; the first
  // switch-on registers for hot-plug notices.
  std::expected<void, protocol::BridgeError> set_scanning(bool on);
  // The device lock probe with its tray notices, then `connect_sensor`; none
  // when the sensor cannot be connected now (logged).
  std::optional<std::pair<transport::SensorId, transport::DeviceHandler>> create_handler(
      const transport::SensorId& sensor_id, const shared::UiProxy& ui_proxy);
  // Opens the sensor through its transport.
  std::expected<transport::DeviceHandler, protocol::BridgeError> connect_sensor(
      transport::SensorId sensor_id);
  // Starts the device thread in `scope` and registers it once its identity is known.
  std::expected<void, protocol::BridgeError> spawn_handler(const transport::SensorId& sensor_id,
                                                           transport::DeviceHandler handler,
                                                           DeviceThreadScope& scope);
  // Waits up to 3.1 s for the identity, then registers the device thread; on
  // time-out tells it to close, puts the sensor off and fails with
  // SensorNotReadyToConnect.
  std::expected<void, protocol::BridgeError> wait_for_instance_ids(
      const transport::SensorId& sensor_id, transport::SensorMessageSender messages,
      transport::SensorResponseReceiver responses);

  // ---- discovery and messaging

  std::expected<std::vector<transport::SensorId>, protocol::BridgeError> current_sensors();
  std::expected<void, protocol::BridgeError> connect_new_sensors(const shared::UiProxy& ui_proxy,
                                                                 DeviceThreadScope& scope);
  // Connects the visible sensor whose instance identifier is `id`.
  void connect_by_serial(std::string_view id, const shared::UiProxy& ui_proxy,
                         DeviceThreadScope& scope);
  void process_disconnection(const std::string& instance_id);
  // Drops the device threads known to have ended (their own end notice is
  // on its way), publishes the list, and asks every device thread for its record.
  std::expected<void, protocol::BridgeError> send_devices_info();
  std::expected<void, protocol::BridgeError> broadcast(const transport::SensorMessage& message,
                                                       Admission admission = Admission::Always);
  std::expected<void, protocol::BridgeError> forward_to(std::string_view instance_id,
                                                        transport::SensorMessage message,
                                                        Admission admission = Admission::Always);
  std::optional<transport::SensorId> find_sensor(std::string_view serial_number) const;

  // ---- state, for the owner's log lines and for tests

  const std::vector<ActiveSensor>& active() const { return active_; }
  const std::vector<transport::SensorId>& removed() const { return removed_; }
  const std::vector<WaitingSensor>& waiting() const { return put_off_.entries(); }
  bool scanning() const { return scanning_; }
  bool clients_connected() const { return clients_connected_; }
  bool has_dravon() const { return dravon_ != nullptr; }
  bool has_libusb() const { return libusb_.has_value(); }
  bool has_usbhid() const { return usbhid_ != nullptr; }
  bool hotplug_registered() const { return libusb_ && libusb_->watch.has_value(); }
  const device_sync::UsbSofBarrier& sof_barrier() const { return sof_barrier_; }

 private:
  Backend(transport::EventSender events, DisconnectSender disconnects,
          BackendCommandReceiver commands, BackendResponseSender responses,
          std::shared_ptr<UsbLayers> usb, tavo::util::Clock& clock);

  device_sync::Instant now() const { return clock_.now(); }
  // Handles one command; a value ends the loop.
  std::optional<std::expected<void, protocol::BridgeError>> handle(BackendCommand command,
                                                                   const shared::UiProxy& ui_proxy,
                                                                   DeviceThreadScope& scope);
  // Takes one response per device thread; collects the ended ones for removal.
  void poll_device_threads(std::vector<std::string>& removals);
  // Restarts and drops the silent threads, probes the others, when due.
  void run_watchdog(std::vector<std::string>& removals);
  void remove_active(const std::vector<std::string>& removals);
  // GetDevicesInfo: none, or the end of the loop when the list cannot go out.
  std::optional<std::expected<void, protocol::BridgeError>> answer_devices_info();
  // Drops the records whose end a send has found.
  void drop_ended();

  // The layers outlive the transports made from them.
  std::shared_ptr<UsbLayers> usb_;
  tavo::util::Clock& clock_;

  transport::EventSender events_;
  DisconnectSender disconnects_;
  BackendCommandReceiver commands_;
  BackendResponseSender responses_;
  SensorDelivery delivery_;

  device_sync::UsbSofBarrier sof_barrier_;
  std::optional<transport::libusb::HotplugWatcher> libusb_;
  std::unique_ptr<transport::dravon::context::DravonContext> dravon_;
  std::unique_ptr<transport::usbhid::UsbHidContext> usbhid_;

  std::vector<transport::SensorId> visible_;
  std::vector<ActiveSensor> active_;
  PutOffSensors put_off_;
  std::vector<transport::SensorId> removed_;

  bool clients_connected_ = false;
  bool scanning_ = false;
  bool commands_left_ = false;
  device_sync::Instant watchdog_at_{};
  // Set when a device thread could not be started: ends the loop.
  std::optional<protocol::BridgeError> fatal_;
};

// Whole milliseconds of `elapsed` as the watchdog counts them (seconds * 1000
// plus nanoseconds / 1,000,000, kept to 32 bits; negative spans count as 0).
std::uint32_t whole_ms(tavo::util::Clock::Duration elapsed);

}  // namespace tavo::backend
