/*
 * Runs the loop body that joins clients, back end and UI. `step` calls `process_messages`, which
 * takes at most one message from each input per pass and routes commands to `dispatch`, back-end
 * responses to `handle_response` and ticks to `handle_tick`. A failed `Result` travels back up
 * through these calls and ends the step with an error, while `closing_` ends the work without one.
 * `sampling_since_` is the shared switch: commands and responses set or clear it, and ticks, the
 * client count and the destructor act on it. The start list must be filled by
 * `set_requested_starts` before the start reports it is matched against arrive.
 */
#include "server/command_handler.h"

#include <utility>

#include "backend/time_sync.h"
#include "protocol/client_event.h"
#include "server/server_state.h"
#include "transport/dravon/dravon_driver.h"
#include "util/debug_text.h"
#include "util/log.h"
#include "util/memory_release.h"
#include "util/multi_line_debug.h"

namespace tavo::server {

namespace {

using namespace std::chrono_literals;
using backend::BackendCommand;
using backend::BackendResponse;
using protocol::BridgeError;
using protocol::ClientEvent;
using protocol::Command;
using protocol::OkEvent;

// Compared with `>`, so a total of 4,999 ms does not yet ask for a refresh and 5,000 ms does.
constexpr std::uint32_t kIdleRefreshAboveMs = 4999;
// A stop is followed by the clients reading what was queued before it; the
// memory goes back once they have had two ticks to do so.
constexpr std::uint32_t kMemoryReleaseTicksAfterStop = 2;
// Commands between two ticks that make a burst: far more than clients send in
// normal use. What the burst held on its way (the channels' blocks, the
// parsed commands) goes back two ticks after its last busy second, sampling
// or not.
constexpr std::uint32_t kBurstCommands = 10000;
constexpr std::uint32_t kMemoryReleaseTicksAfterBurst = 2;

std::string display_text(const Command& command) {
  std::string out;
  command.fmt(out);
  return out;
}

// Whole seconds and the remainder are converted separately, and fractions of a millisecond are
// dropped: 2.3457 s gives 2 * 1000 + 345 = 2345. The 32-bit result wraps after about 49.7 days.
std::uint32_t elapsed_ms(util::Clock::Duration elapsed) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return static_cast<std::uint32_t>(secs.count()) * 1000u +
         static_cast<std::uint32_t>(nanos.count() / 1'000'000);
}

// "Some(Instant)" and the like open up over several lines.
std::string multi_line(const backend::StartTime& record) {
  return util::multi_line_debug(util::debug_text(record));
}

}  // namespace

// `clock` stays null here, which makes `CommandHandler::clock()` fall back to the steady clock.
HandlerEnvironment HandlerEnvironment::production() {
  namespace driver = transport::dravon::driver;
  HandlerEnvironment env;
  env.client_count = [] { return server::client_count(); };
  env.driver_status = [] { return driver::driver_status(); };
  env.detect_driver_status = [] { return driver::detect_driver_status(); };
  env.windows_version = [] { return driver::windows_version(); };
  env.release_free_memory = [] { util::release_free_memory(); };
  return env;
}

// One bad entry refuses the whole command, so no sensor of a mixed list is started. A start with
// an empty sensor list passes.
std::optional<BridgeError> refused_parameters(const Command& command) {
  if (const auto* start = command.get_if<Command::StartSampling>()) {
    for (const auto& sensor : start->sensors) {
      // The limit itself is allowed: 100 us passes, 99 us is refused.
      if (sensor.sample_period_us < kMinSamplePeriodUs) return BridgeError::InvalidParameters();
      // The interval is checked only for sensors that ask for an analogue output; a sensor without
      // one passes on its period alone.
      if (sensor.analog_out_channel && sensor.analog_out_channel->sampler_interval == 0)
        return BridgeError::InvalidParameters();
    }
  }
  if (const auto* configure = command.get_if<Command::ConfigureDevice>()) {
    if (configure->sample_period_us < kMinSamplePeriodUs) return BridgeError::InvalidParameters();
  }
  return std::nullopt;
}

// `created_` is read through `clock()`, which uses `env_`, so `env_` must stay declared before
// `created_` in the class: members are initialised in declaration order.
CommandHandler::CommandHandler(util::Receiver<Command> commands, transport::EventSender events,
                               shared::UiProxy ui_proxy, backend::DisconnectReceiver disconnects,
                               const shared::TavoSettings& settings,
                               backend::BackendCommandSender backend_commands,
                               backend::BackendResponseReceiver backend_responses,
                               HandlerEnvironment environment)
    : commands_(std::move(commands)),
      events_(std::move(events)),
      ui_proxy_(std::move(ui_proxy)),
      disconnects_(std::move(disconnects)),
      backend_commands_(std::move(backend_commands)),
      backend_responses_(std::move(backend_responses)),
      env_(std::move(environment)),
      created_(clock().now()) {
  TAVO_INFO("TAVo settings: {}", util::debug_text(settings));
  // Settings already stored win over the ones passed in, so building a second handler does not
  // overwrite them. The firmware warning below therefore reads the stored copy, not the argument.
  if (!shared::stored_settings()) shared::store_settings(settings);
  if (auto stored = shared::stored_settings(); stored && !stored->fw_updates)
    TAVO_WARN("Firmware updates have been DISABLED");
}

CommandHandler::~CommandHandler() {
  // A closing handler sends nothing more to the back end.
  if (closing_) {
    TAVO_WARN("CommandHandler thread has terminated");
    return;
  }
  // The stop is queued ahead of the close. A failed send can only be logged here, since a
  // destructor has no result to return.
  if (sampling_since_) {
    if (!send_backend(BackendCommand::ForwardToSensors{Command{Command::StopSampling{}}}))
      TAVO_ERROR("Error during shutdown: {}", protocol::kClosedChannelText);
  }
  if (!send_backend(BackendCommand::ForwardToSensors{Command{Command::CloseDevices{}}}))
    TAVO_ERROR("Error during shutdown: {}", protocol::kClosedChannelText);
  TAVO_WARN("CommandHandler thread has terminated");
}

// The handler does not own a clock supplied through the environment, so that clock must outlive
// it, destructor included.
util::Clock& CommandHandler::clock() const {
  return env_.clock ? *env_.clock : util::steady_clock();
}

// Only the three channel ends change. The counters, the sampling state and the requested starts
// carry over to the new back end.
void CommandHandler::replace_backend_ends(backend::DisconnectReceiver disconnects,
                                          backend::BackendCommandSender commands,
                                          backend::BackendResponseReceiver responses) {
  disconnects_ = std::move(disconnects);
  backend_commands_ = std::move(commands);
  backend_responses_ = std::move(responses);
}

// Turns a send on a closed channel into an error that callers can pass straight up.
Result CommandHandler::send_backend(BackendCommand::Variant command) {
  if (!backend_commands_.send(BackendCommand{std::move(command)}))
    return std::unexpected(protocol::backend_failed_closed_channel());
  return {};
}

// For commands meant for the sensors themselves; back-end requests such as `GetDevicesInfo` go
// through `send_backend` directly.
Result CommandHandler::forward(Command command) {
  return send_backend(BackendCommand::ForwardToSensors{std::move(command)});
}

// ------------------------------------------------------------------ step

Result CommandHandler::step(TickReceiver& ticks) {
  if (auto processed = process_messages(ticks); !processed) {
    TAVO_ERROR("Unhandled error: {}, exiting ...", processed.error());
    return processed;
  }
  // `process_messages` may just have set this, in which case the client count is not looked at and
  // no pause is taken.
  if (closing_) return {};
  const auto n = static_cast<std::uint32_t>(env_.client_count ? env_.client_count() : 0);
  const auto last = last_client_count_;
  // Only the drop to zero is reported: 3 to 0 sends ClientDisconnected, while 3 to 2 just updates
  // the stored count further down.
  if (last != 0 && n == 0) {
    if (auto sent = send_backend(BackendCommand::ClientDisconnected{}); !sent) return sent;
    last_client_count_ = 0;
    return no_clients_left();
  }
  // One ClientConnected is sent per observed rise, however large: going from 0 to 3 between two
  // steps sends one message.
  if (last < n) {
    if (auto sent = send_backend(BackendCommand::ClientConnected{}); !sent) return sent;
    // Stored only after the send succeeded, so the count never records a rise the back end was not
    // sent.
    last_client_count_ = n;
    clock().sleep(10ms);
    return {};
  }
  last_client_count_ = n;
  if (n != 0) {
    clock().sleep(10ms);
    return {};
  }
  return no_clients_left();
}

// Reached on the step where the last client leaves and on each later step without clients. A
// failed stop returns before the pause.
Result CommandHandler::no_clients_left() {
  if (sampling_since_) {
    TAVO_INFO("No connections, stopping sampling");
    if (auto sent = forward(Command{Command::StopSampling{}}); !sent) return sent;
  }
  clock().sleep(100ms);
  return {};
}

Result CommandHandler::process_messages(TickReceiver& ticks) {
  for (;;) {
    // Checked at the top of each pass because a tick can set `closing_` and then `continue` back
    // to here.
    if (closing_) return {};
    bool again = false;

    auto command = commands_.try_recv();
    // An empty channel and a closed one both yield no value; only the closed one is an error. The
    // same test guards the other three inputs.
    if (!command && command.error() == util::TryRecvError::Closed) {
      TAVO_WARN("Disconnected from Websocket server, exiting ...");
      return std::unexpected(BridgeError::WebsocketServerError());
    }
    if (command) {
      TAVO_DEBUG("Received message in command handler: {}", display_text(*command));
      ++commands_received_;
      ++commands_since_tick_;
      // Any command restarts the idle count, even one that `dispatch` goes on to refuse.
      idle_ms_ = 0;
      bool exited = false;
      if (auto done = dispatch(std::move(*command), exited); !done) return done;
      // After an exit the remaining inputs are left unread, because the back end has been told to
      // close its devices.
      if (exited) return {};
      again = true;
    }

    auto disconnect = disconnects_.try_recv();
    if (!disconnect && disconnect.error() == util::TryRecvError::Closed) {
      TAVO_ERROR("Disconnection-handler failed, exiting ...");
      return std::unexpected(
          BridgeError::UnknownOrOther("Disconnection-handler failed, exiting ..."));
    }
    if (disconnect) {
      TAVO_INFO("Sensor {} DISCONNECTED", *disconnect);
      ++device_disconnects_;
      // An unplugged device makes the handler ask the back end for the device information without
      // waiting for a client to do so.
      if (auto sent = send_backend(BackendCommand::GetDevicesInfo{}); !sent) return sent;
      again = true;
    }

    auto response = backend_responses_.try_recv();
    if (!response && response.error() == util::TryRecvError::Closed)
      return std::unexpected(BridgeError::BackendFailed("receiving on a closed channel"));
    // A response does not set `again`. With three responses queued and nothing else waiting, one
    // is handled and the pass ends; the others wait for later calls.
    if (response) {
      if (auto handled = handle_response(std::move(*response)); !handled) return handled;
    }

    auto tick = ticks.try_recv();
    if (!tick && tick.error() == util::TryRecvError::Closed) {
      TAVO_ERROR("Sensor connect-handler failed, exiting ...");
      return std::unexpected(
          BridgeError::UnknownOrOther("Sensor connect-handler failed, exiting ..."));
    }
    if (tick) {
      if (auto handled = handle_tick(*tick); !handled) return handled;
      // A tick always earns another pass, whatever the other inputs held.
      continue;
    }
    if (!again) return {};
  }
}

// ------------------------------------------------------------------ commands

Result CommandHandler::dispatch(Command command, bool& exited) {
  if (auto refused = refused_parameters(command)) {
    // A refusal is answered with an error event and counts as handled, so a client's bad numbers
    // do not end the loop.
    TAVO_WARN("Refused {} command: {}", command.type_name(), *refused);
    (void)events_.send(ClientEvent::error(protocol::ErrorEvent::Error{refused->to_string()}));
    return {};
  }
  return std::visit(
      [&](auto& c) -> Result {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Command::Connect>) {
          return send_backend(BackendCommand::ConnectBySerial{c.serial_number});
        } else if constexpr (std::is_same_v<C, Command::StartSampling>) {
          // `c` refers into the local `command`, which is copied into the second parameter. That
          // keeps `start` valid while the copy is moved on to the back end.
          return start_sampling(c, command);
        } else if constexpr (std::is_same_v<C, Command::StopSampling>) {
          // Cleared before the forward, so ticks count as idle from here on. The release countdown
          // starts at two even if nothing was sampling.
          sampling_since_.reset();
          ticks_to_memory_release_ = kMemoryReleaseTicksAfterStop;
          return forward(Command{Command::StopSampling{}});
        } else if constexpr (std::is_same_v<C, Command::DevicesInfo>) {
          return send_backend(BackendCommand::GetDevicesInfo{});
        } else if constexpr (std::is_same_v<C, Command::CheckStatus>) {
          // The sensors get the command as well; the handler's own counters are reported by
          // `send_status` only if that forward succeeded.
          if (auto sent = forward(command); !sent) return sent;
          return send_status();
        } else if constexpr (std::is_same_v<C, Command::TAVoExit>) {
          // Set before the sequence runs, but the caller tests the returned error first, so a
          // failed exit still surfaces as an error.
          exited = true;
          return exit_sequence();
        } else if constexpr (std::is_same_v<C, Command::Drivers>) {
          return drivers(c.command);
        } else if constexpr (std::is_same_v<C, Command::TavoVersion>) {
          if (!events_.send(ClientEvent::ok(OkEvent::TavoVersion{std::string(kTavoVersion)})))
            return std::unexpected(BridgeError::WebsocketError());
          return {};
        } else {
          // Every remaining command type goes to the sensors unchanged.
          return forward(command);
        }
      },
      command.value);
}

Result CommandHandler::drivers(protocol::DriverCommand command) {
  using protocol::DriverCommand;
  if (command == DriverCommand::OpenWindowsUpdate) {
    TAVO_INFO("Windows Update settings cannot be opened on this system");
    return {};
  }
  // Detection runs before the status for the reply is read, and its result goes to the UI rather
  // than the client. The environment's driver and version functions must be set, since calling an
  // empty `std::function` throws.
  if (command == DriverCommand::DetectInstalled) send_ui_event(env_.detect_driver_status());
  const OkEvent::DriverStatus status{env_.driver_status(), env_.windows_version()};
  if (!events_.send(ClientEvent::ok(status))) return std::unexpected(BridgeError::WebsocketError());
  return {};
}

Result CommandHandler::start_sampling(const Command::StartSampling& start, Command command) {
  sampling_since_ = clock().now();
  // Replaces the list of the previous run before the start is forwarded, so the new reports are
  // matched against the new sensors.
  set_requested_starts(start.sensors);
  std::vector<std::string> serials;
  for (const auto& sensor : start.sensors) serials.push_back(sensor.serial_number);
  // Queued ahead of the start command on the same channel. A failure is only logged here, because
  // the forward below returns the error for a closed channel.
  if (!backend_commands_.send(BackendCommand{BackendCommand::StartNewSofBarrier{serials}}))
    TAVO_ERROR("Failed to reset usb sof registry: {}", protocol::kClosedChannelText);
  TAVO_TRACE("Sensor start-times: '{}'", util::debug_text(requested_starts_));
  return forward(std::move(command));
}

// The order matters: sampling stops, scanning is switched off, then the devices are closed. A
// failed send returns with `closing_` still false, which leaves the destructor to send its own
// close.
Result CommandHandler::exit_sequence() {
  sampling_since_.reset();
  if (auto sent = forward(Command{Command::StopSampling{}}); !sent) return sent;
  if (auto sent = send_backend(BackendCommand::ScanningEnable{false}); !sent) return sent;
  if (auto sent = send_backend(BackendCommand::CloseAllDevices{}); !sent) return sent;
  (void)send_status();
  // Leaves time for the queued work to be carried out before the UI is told to exit.
  clock().sleep(300ms);
  // Logged before the UI is told to exit: the process may end as soon as it is.
  TAVO_INFO("TAVo exiting ...");
  (void)ui_proxy_.send(shared::HandlerEvent::exit());
  closing_ = true;
  return {};
}

Result CommandHandler::send_status() {
  protocol::TAVoStatus status;
  status.tavo_version = std::string(kTavoVersion);
  status.commands_received = commands_received_;
  // Uptime counts from the construction of this handler and is cut to whole seconds: 59.9 s
  // reports 59.
  status.tavo_uptime_seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock().now() - created_).count());
  status.devices_connected = devices_connected_;
  status.device_disconnects = device_disconnects_;
  status.device_restarts = device_restarts_;
  if (!events_.send(ClientEvent::ok(std::move(status))))
    return std::unexpected(BridgeError::WebsocketError());
  return {};
}

void CommandHandler::send_ui_event(protocol::DriverStatus status) {
  using protocol::DriverStatus;
  std::optional<shared::HandlerEvent> event;
  if (status == DriverStatus::NotInstalled)
    event = shared::HandlerEvent::error(shared::HandlerErrorKind::DravonDriverRequired);
  else if (status == DriverStatus::Installed)
    event = shared::HandlerEvent::error_resolved(shared::HandlerErrorKind::DravonDriverRequired);
  // A status other than these two says nothing certain about the driver, so the UI is left as it
  // is.
  if (!event) return;
  if (!ui_proxy_.send(*event))
    TAVO_ERROR("Failed to send event to UI: event loop closed, {} not delivered",
               util::debug_text(*event));
}

// ------------------------------------------------------------------ back end and ticks

Result CommandHandler::handle_response(BackendResponse response) {
  return std::visit(
      [&](auto& r) -> Result {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, BackendResponse::SensorInstances>) {
          TAVO_ERROR("Rx: {}", response);
        } else if constexpr (std::is_same_v<R, BackendResponse::RestartedSensor>) {
          TAVO_INFO("Sensor {} RESTARTED", r.id);
          ++device_restarts_;
        } else if constexpr (std::is_same_v<R, BackendResponse::Ack>) {
          // An acknowledgement from zero sensors ends the sampling state without a stop command;
          // one with sensors left changes nothing.
          if (r.num_sensors == 0 && sampling_since_) {
            TAVO_INFO("No devices left, sampling will stop");
            sampling_since_.reset();
          }
        } else if constexpr (std::is_same_v<R, BackendResponse::SensorStarted>) {
          return handle_start_report(r.start_time);
        } else {
          send_ui_event(r.status);
        }
        return {};
      },
      response.value);
}

Result CommandHandler::handle_tick(util::Clock::TimePoint tick) {
  if (!ui_proxy_.send(shared::HandlerEvent::tick())) {
    // The UI loop ends only with the process: this is the program closing.
    TAVO_DEBUG("UI event loop closed, the command handler is closing");
    closing_ = true;
    return {};
  }
  const std::uint32_t elapsed = elapsed_ms(clock().now() - tick);
  TAVO_TRACE("polling for devices ...  (elapsed: {})", elapsed);
  if (!backend_commands_.send(BackendCommand{BackendCommand::ConnectNewSensors{}}))
    TAVO_ERROR("Failed to connect new sensors: {}", protocol::kClosedChannelText);
  // Reads and zeroes the count in one step. After 12,000 commands the countdown is set to 2; a
  // tick with 40 takes it to 1 and the next quiet one to 0, which releases the memory. Another
  // busy tick in between sets it back to 2.
  if (std::exchange(commands_since_tick_, 0) >= kBurstCommands) {
    ticks_to_burst_release_ = kMemoryReleaseTicksAfterBurst;
  } else if (ticks_to_burst_release_ > 0 && --ticks_to_burst_release_ == 0 &&
             env_.release_free_memory) {
    env_.release_free_memory();
  }
  if (!sampling_since_) {
    // This countdown stands still while sampling, so a start soon after a stop postpones the
    // release until sampling has ended again.
    if (ticks_to_memory_release_ > 0 && --ticks_to_memory_release_ == 0 && env_.release_free_memory)
      env_.release_free_memory();
    // Adds the time from the tick's stamp to its handling. With totals of 2,500 and then 5,000 ms,
    // the second tick asks for a refresh and the count restarts at 0.
    idle_ms_ += elapsed;
    if (idle_ms_ > kIdleRefreshAboveMs) {
      idle_ms_ = 0;
      if (auto sent = forward(Command{Command::DevicesInfo{}}); !sent) return sent;
    }
  } else {
    TAVO_DEBUG("sampling ...");
  }
  return {};
}

// ------------------------------------------------------------------ start reports

void CommandHandler::set_requested_starts(
    const std::vector<protocol::SensorStartCommand>& sensors) {
  // Only the id and period are filled in; the fields `outstanding` tests are left for
  // `handle_start_report`. An empty sensor list clears the previous one.
  std::vector<backend::StartTime> starts;
  starts.reserve(sensors.size());
  for (const auto& sensor : sensors) {
    backend::StartTime entry;
    entry.sensor_id = sensor.serial_number;
    entry.sample_period_us = sensor.sample_period_us;
    starts.push_back(std::move(entry));
  }
  requested_starts_ = std::move(starts);
}

namespace {
// Either reading is enough to count a sensor as started.
bool outstanding(const backend::StartTime& entry) {
  return !entry.start_time && !entry.clock_reading;
}
}  // namespace

Result CommandHandler::handle_start_report(const backend::StartTime& record) {
  TAVO_DEBUG("Received: {}", record);
  // Yields success after logging, so a stray or repeated report does not end the command loop.
  auto refuse = [](const std::string& text) -> Result {
    TAVO_ERROR("{}", text);
    TAVO_WARN("Failed to process start-time event: {}",
              BridgeError::SensorStartTimeError(text).to_string());
    return {};
  };
  if (requested_starts_.empty()) {
    TAVO_WARN("Unexpected sampling-start event: {}", multi_line(record));
  } else if (std::none_of(requested_starts_.begin(), requested_starts_.end(), outstanding)) {
    return refuse(fmt::format("All requested sensors have already started sampling: {}",
                              util::debug_text(requested_starts_)));
  }
  if (!requested_starts_.empty()) {
    TAVO_TRACE("Sensor started: '{}'", record);
    for (auto& entry : requested_starts_) {
      // An unknown id matches no entry and leaves the list unchanged; the check after the loop
      // then returns, because some sensor is still outstanding.
      if (entry.sensor_id != record.sensor_id) continue;
      if (!outstanding(entry))
        return refuse(fmt::format("Duplicate '{}' record (original: '{}')", multi_line(record),
                                  multi_line(entry)));
      // The requested sample period is kept; only the measured values come from the report.
      entry.start_time = record.start_time;
      entry.usb_root_hub = record.usb_root_hub;
      entry.clock_reading = record.clock_reading;
      entry.sof_start_frame = record.sof_start_frame;
      break;
    }
    // Offsets need every sensor. With A, B and C requested and reports from A and C, this returns;
    // B's report then lets the calculation run.
    if (std::any_of(requested_starts_.begin(), requested_starts_.end(), outstanding)) return {};
  }
  auto offsets = backend::time_sync::start_time_offsets(requested_starts_, clock());
  TAVO_INFO("Start time offsets: {}", util::debug_text(offsets));
  // Unlike a refused report, a closed event channel is returned as an error and ends the step.
  if (!events_.send(ClientEvent::ok(OkEvent::StartTimeOffsets{std::move(offsets)}))) {
    auto text = fmt::format("Failed to send time-offsets: {}", protocol::kClosedChannelText);
    TAVO_ERROR("{}", text);
    return std::unexpected(BridgeError::BackendFailed(std::move(text)));
  }
  TAVO_DEBUG("All sensors have started sampling");
  return {};
}

}  // namespace tavo::server
