/*
 * Builds the back end from its settings and runs its loop, turning each queued command into work
 * on the transports or the device threads. A Backend comes from create(); run() then repeats
 * run_pass(), which handles commands first and afterwards feeds the backlogs, polls the device
 * threads, runs the watchdog and removes ended sensors. The steps meet in active_, the list of
 * running device threads, where dropping a record closes that thread's channels. Handlers report
 * through an optional result: none keeps the loop going, while a value ends it with success or an
 * error.
 */
#include "backend/backend.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "platform/usb/libusb_context.h"
#include "transport/dravon/dravon_driver.h"
#include "util/log.h"
#include "util/overloaded.h"

namespace tavo::backend {

namespace {

using protocol::BridgeError;
using tavo::util::debug_text;

}  // namespace

// Splits the span so that the fraction is cut off, not rounded: 1,234,567,890 ns is 1 s and
// 234,567,890 ns, giving 1000 + 234 = 1234. The final cast wraps modulo 2^32, so a span of about
// 49.7 days starts again at 0.
std::uint32_t whole_ms(tavo::util::Clock::Duration elapsed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  if (ns <= 0) return 0;
  const auto seconds = static_cast<std::uint64_t>(ns / 1'000'000'000);
  const auto sub = static_cast<std::uint64_t>(ns % 1'000'000'000);
  return static_cast<std::uint32_t>(seconds * 1000 + sub / 1'000'000);
}

// Members are initialised in the order the class declares them, not the order written here.
// delivery_ is built from the members events_ and disconnects_, because the parameters have been
// moved from by then, so those two must stay declared before it.
Backend::Backend(transport::EventSender events, DisconnectSender disconnects,
                 BackendCommandReceiver commands, BackendResponseSender responses,
                 std::shared_ptr<UsbLayers> usb, tavo::util::Clock& clock)
    : usb_(std::move(usb)),
      clock_(clock),
      events_(std::move(events)),
      disconnects_(std::move(disconnects)),
      commands_(std::move(commands)),
      responses_(std::move(responses)),
      delivery_(events_, disconnects_),
      sof_barrier_(clock),
      put_off_(clock, kPutOffTime),
      watchdog_at_(clock.now()) {}

// Members are destroyed in reverse order of declaration, so the transports go before the barrier
// given to the Dravon transport and before usb_, the layers they were made from.
Backend::~Backend() = default;

std::expected<std::unique_ptr<Backend>, BridgeError> Backend::create(
    transport::EventSender events, DisconnectSender disconnects, BackendCommandReceiver commands,
    BackendResponseSender responses, BackendOptions options) {
  const shared::TavoSettings settings = options.settings.value_or(shared::current_settings());
  TAVO_INFO("Starting TAVo backend with settings: {}", debug_text(settings));
  TAVO_WARN("Starting TAVo without Bluetooth BLE support.");

  tavo::util::Clock& clock = options.clock ? *options.clock : tavo::util::steady_clock();
  // Kept as a local because the transports below are made from it; the back end receives its own
  // shared reference.
  std::shared_ptr<UsbLayers> usb = options.usb ? std::move(options.usb) : linux_usb_layers();

  // The barrier is made with the back end; the transports follow.
  std::unique_ptr<Backend> backend(new Backend(std::move(events), std::move(disconnects),
                                               std::move(commands), std::move(responses), usb,
                                               clock));
  // The Dravon transport is given sof_barrier_ from inside the back end. That address holds
  // because the back end already lives on the heap and only the unique_ptr to it moves.
  if (settings.use_dravon) {
    backend->dravon_ = std::make_unique<transport::dravon::context::DravonContext>(
        usb->dravon_platform(), backend->sof_barrier_,
        transport::families_on(options.families, protocol::TransportKind::UsbDravon));
  }
  if (settings.use_libusb) {
    // Neither of these two answers changes the set-up; they are only logged.
    if (!usb->libusb_can_detach_kernel_driver())
      TAVO_INFO("Platform does not support the detaching of existing USB drivers");
    if (usb->libusb_has_hotplug()) TAVO_INFO("We have LibUSB HOTPLUG");
    auto source = usb->libusb();
    // Three outcomes: a source gives the back end its watcher; BackendNotAvailable for UsbGeneric
    // leaves libusb_ empty and the build goes on; another error fails the build, and the parts
    // made so far are destroyed with the back end.
    if (source) {
      backend->libusb_.emplace();
      backend->libusb_->source = std::move(*source);
    } else if (source.error() !=
               BridgeError::BackendNotAvailable(protocol::TransportKind::UsbGeneric)) {
      return std::unexpected(source.error());
    }
  }
  if (settings.use_usbhid) {
    auto hid = usb->hid_api();
    // Unlike libusb, hidapi has no tolerated error: each failure ends the build.
    if (!hid) return std::unexpected(hid.error());
    backend->usbhid_ = std::make_unique<transport::usbhid::UsbHidContext>(
        std::move(*hid),
        transport::families_on(options.families, protocol::TransportKind::UsbHidApi), clock);
  }
  return backend;
}

std::expected<void, BridgeError> Backend::run(const shared::UiProxy& ui_proxy,
                                              DeviceThreadScope& scope) {
  TAVO_DEBUG("Not starting the BLE scanner");
  // However the loop ends (an exception too), the device threads are told to
  // end before the caller joins them.
  struct CloseOnExit {
    Backend& backend;
    ~CloseOnExit() { backend.close_device_channels(); }
  } close_on_exit{*this};
  // The constructor set this when the back end was made, which can be well before the loop starts;
  // the loop begins with a fresh time.
  watchdog_at_ = now();
  for (;;) {
    // The outer optional says whether to stop and the inner expected says how: a contained success
    // returns success, a contained error returns that error.
    if (auto ended = run_pass(ui_proxy, scope)) return std::move(*ended);
    // The pause is 20 ms or 200 ms depending on clients_connected_. It is skipped after a pass
    // that ran out of command time, so a long queue is worked off without gaps.
    if (!commands_left_) clock_.sleep(pause());
  }
}

// The order matters: commands come first, then the waiting commands of busy sensors, then
// responses and the watchdog, and the removals last. A command that ends the loop returns at once,
// so the later steps are skipped.
std::optional<std::expected<void, BridgeError>> Backend::run_pass(const shared::UiProxy& ui_proxy,
                                                                  DeviceThreadScope& scope) {
  // Requests for the device list that follow each other (a client's burst,
  // the notices of one ended device) are answered with one list.
  bool list_due = false;
  commands_left_ = false;
  const device_sync::Instant began = now();
  for (;;) {
    // A flood of commands never keeps the pass from the device threads'
    // responses and the watchdog: past the pass's time for commands they wait
    // for the next pass, which follows without a pause.
    if (now() - began >= kCommandTimePerPass) {
      // The time is checked before a command is taken, so no command is lost here. A command
      // already running is not cut short: one begun at 49 ms that takes 10 ms ends the command
      // phase at 59 ms.
      commands_left_ = true;
      break;
    }
    auto command = commands_.try_recv();
    if (!command) {
      // An empty channel only ends this pass's commands; a closed one can bring no more commands,
      // so it ends the loop with an error.
      if (command.error() == tavo::util::TryRecvError::Closed)
        return std::unexpected(BridgeError::BackendFailed("receiving on a closed channel"));
      break;
    }
    if (std::holds_alternative<BackendCommand::GetDevicesInfo>(command->value)) {
      // Only notes the request; the list goes out before the next command of another kind or after
      // the last command.
      list_due = true;
      continue;
    }
    // Keeps the answers in order with the other commands. For two list requests, a ForwardToSensor
    // and another list request, the sequence is one list, the forward, then a second list. The
    // exchange clears the flag so that the same requests are not answered twice.
    if (std::exchange(list_due, false)) {
      if (auto ended = answer_devices_info()) return ended;
    }
    if (auto ended = handle(std::move(*command), ui_proxy, scope)) return ended;
    // ConnectBySerial returns no result of its own, so a device thread that could not be started
    // is noticed through this member.
    if (fatal_) return std::unexpected(*fatal_);
    // Done after each command so that the next one does not see a sensor whose channel was found
    // closed.
    drop_ended();
  }
  if (list_due) {
    if (auto ended = answer_devices_info()) return ended;
  }
  // Runs after the command phase, so a command put into a backlog during this pass can already
  // move on if there is room.
  delivery_.feed_backlogs(active_);
  drop_ended();
  // Filled by both the poll and the watchdog and applied once afterwards.
  std::vector<std::string> removals;
  poll_device_threads(removals);
  run_watchdog(removals);
  remove_active(removals);
  // libusb_ is empty when the settings leave libusb out or when it was not available at creation.
  if (libusb_) libusb_->discard_notices();
  return std::nullopt;
}

void Backend::close_device_channels() { active_.clear(); }

std::optional<std::expected<void, BridgeError>> Backend::handle(BackendCommand command,
                                                                const shared::UiProxy& ui_proxy,
                                                                DeviceThreadScope& scope) {
  using Result = std::optional<std::expected<void, BridgeError>>;
  using BC = BackendCommand;
  // Each case names its return type because std::visit needs one common type, and a bare
  // std::nullopt would not convert to it by itself. run_pass takes out GetDevicesInfo before it
  // gets here; its case completes the set of alternatives.
  return std::visit(
      util::Overloaded{
          [&](BC::ForwardToSensors& c) -> Result {
            // Client commands go out WithinBound, unlike the default admission Always. A failure
            // is logged and the loop goes on, since one command that cannot be delivered must not
            // stop the back end.
            TAVO_DEBUG("Forwarding: {}", c.command);
            if (auto sent = broadcast(transport::SensorMessage{c.command}, Admission::WithinBound);
                !sent)
              TAVO_ERROR("Can not forward command: {} to sensors, failure: {}", c.command,
                         sent.error());
            return std::nullopt;
          },
          [&](BC::ForwardToSensor& c) -> Result {
            TAVO_TRACE("Forwarding: {} to: {}", c.command, c.instance_id);
            if (auto sent = forward_to(c.instance_id, transport::SensorMessage{c.command},
                                       Admission::WithinBound);
                !sent) {
              TAVO_ERROR("Can not forward command: {} to: {}, failure: {}", c.command,
                         c.instance_id, sent.error());
              // A failed send to a single sensor is treated as its disconnection, which the
              // broadcast above does not do.
              process_disconnection(c.instance_id);
            }
            return std::nullopt;
          },
          [&](BC::ScanningEnable& c) -> Result {
            if (auto set = set_scanning(c.enable); !set)
              TAVO_ERROR("Failed to {} scanning: {}", c.enable ? "ENABLE" : "DISABLE", set.error());
            return std::nullopt;
          },
          [&](BC::GetDevicesInfo&) -> Result { return answer_devices_info(); },
          [&](BC::GetInstanceIds&) -> Result {
            std::vector<std::string> ids;
            // Follows the order of active_; with no active sensors an empty list is still sent, so
            // the asker gets an answer.
            for (const auto& sensor : active_) ids.push_back(sensor.sensor_id.instance_id);
            if (!responses_.send(
                    BackendResponse{BackendResponse::SensorInstances{std::move(ids)}})) {
              TAVO_ERROR("Failed to get a list of sensor instance ids: SendError {{ .. }}");
              // A value, not none: the loop ends, and with success, because the receiver of the
              // answers is gone.
              return std::expected<void, BridgeError>{};
            }
            return std::nullopt;
          },
          [&](BC::ConnectNewSensors&) -> Result {
            // A failure here ends the loop, whereas connect_by_serial below returns nothing and
            // can stop it only through fatal_.
            if (auto connected = connect_new_sensors(ui_proxy, scope); !connected)
              return std::unexpected(connected.error());
            return std::nullopt;
          },
          [&](BC::ConnectBySerial& c) -> Result {
            connect_by_serial(c.id, ui_proxy, scope);
            return std::nullopt;
          },
          [&](BC::ConnectSensor&) -> Result {
            TAVO_WARN("Backend is ignoring: {}", command);
            return std::nullopt;
          },
          [&](BC::CloseAllDevices&) -> Result {
            // Uses the default admission Always, so the close is not held to the bound for client
            // commands. A failure ends the loop instead of only being logged.
            if (auto sent = broadcast(
                    transport::SensorMessage{protocol::Command{protocol::Command::CloseDevices{}}});
                !sent)
              return std::unexpected(sent.error());
            return std::nullopt;
          },
          [&](BC::ClientConnected&) -> Result {
            // The flag selects the length of the pause between passes. It is tested first so that
            // repeated notices are logged only on a change.
            if (!clients_connected_) {
              TAVO_DEBUG("Clients are connected, so backend is now active");
              clients_connected_ = true;
            }
            return std::nullopt;
          },
          [&](BC::ClientDisconnected&) -> Result {
            // The flag is not a count: one ClientDisconnected clears it however many
            // ClientConnected came before, so it must be sent only when the last client has left.
            if (clients_connected_) {
              TAVO_DEBUG("No clients are connected, so backend is sleeping");
              clients_connected_ = false;
            }
            return std::nullopt;
          },
          [&](BC::DetectDriverStatus&) -> Result {
            const auto status = transport::dravon::driver::detect_driver_status();
            // A closed response channel ends the loop with an error here, while GetInstanceIds and
            // the device list end it with success.
            if (!responses_.send(BackendResponse{BackendResponse::DriverStatus{status}}))
              return std::unexpected(protocol::backend_failed_closed_channel());
            return std::nullopt;
          },
          [&](BC::StartNewSofBarrier& c) -> Result {
            // A barrier that cannot be started is logged and leaves the loop running.
            if (auto started = sof_barrier_.start_generation(c.serial_numbers); !started)
              TAVO_ERROR("Failed to start new USB SOF barrier session for sensors {}, error: {}",
                         debug_text(c.serial_numbers), debug_text(started.error()));
            return std::nullopt;
          },
      },
      command.value);
}

// Sends the list and turns a failure into a successful end of the loop, as GetInstanceIds does.
std::optional<std::expected<void, BridgeError>> Backend::answer_devices_info() {
  auto sent = send_devices_info();
  // Sending the list also sends to the device threads, which can reveal closed channels. The
  // cleanup stands before the check so that it happens on failure too.
  drop_ended();
  if (!sent) {
    TAVO_ERROR("Failed to send devices info: {}", sent.error());
    return std::expected<void, BridgeError>{};
  }
  return std::nullopt;
}

// Erases the records marked ended and logs each one from inside the predicate, which erase_if
// applies once per element. Erasing a record destroys its channel ends.
void Backend::drop_ended() {
  std::erase_if(active_, [](const ActiveSensor& sensor) {
    if (!sensor.ended) return false;
    TAVO_DEBUG("Removing {} from the list of active sensors",
               debug_text(sensor.sensor_id.instance_id));
    return true;
  });
}

// Removes by instance id. An id that is no longer in the list, or that the poll and the watchdog
// both named, erases nothing the second time but is still logged.
void Backend::remove_active(const std::vector<std::string>& removals) {
  for (const std::string& id : removals) {
    TAVO_DEBUG("Removing {} from the list of active sensors", debug_text(id));
    std::erase_if(active_,
                  [&](const ActiveSensor& sensor) { return sensor.sensor_id.instance_id == id; });
  }
}

}  // namespace tavo::backend
