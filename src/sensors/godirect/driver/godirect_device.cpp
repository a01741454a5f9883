// The GoDirect device thread: start-up, message handling, the sampling step
// and the loop's pacing.
#include "sensors/godirect/driver/godirect_device.h"

#include <algorithm>

#include "protocol/client_event.h"
#include "sensors/godirect/driver/device_reports.h"
#include "sensors/godirect/protocol/sample_text.h"
#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::sensors::godirect::driver::godirect_device {

namespace {

using protocol::BridgeError;
using protocol::Command;
using transport::SensorMessage;
using transport::SensorResponse;

// The messages one cycle takes: the back end queues at most a few hundred
// client commands, besides its own few.
constexpr std::size_t kMessagesPerCycle = 512;
// Well within the back end's probe period (2 s) and silence limit (5 s).
constexpr auto kBusyAnswerInterval = std::chrono::seconds(1);

std::string instance_id(const GoDirectDevice& state) {
  return state.device.transport().sensor_id().instance_id;
}

bool is_this_device(const GoDirectDevice& state, const std::string& serial_number) {
  return serial_number == state.device.transport().sensor_id().serial_number;
}

util::Clock& clock_of(const GoDirectDevice& state) { return state.device.clock(); }

// Starts this device if the command lists its serial number; a command that names other devices
// only is not an error. An error returned from here ends the device thread.
GdResult<void> start_sampling(GoDirectDevice& state, const Command::StartSampling& command) {
  const std::string serial = state.device.transport().sensor_id().serial_number;
  const auto entry = std::find_if(
      command.sensors.begin(), command.sensors.end(),
      [&](const protocol::SensorStartCommand& s) { return s.serial_number == serial; });
  if (entry == command.sensors.end()) return {};
  // A second start while sampling is dropped: carrying on would reset read_mark and started_at and
  // so announce a new start time for a series already running.
  if (state.started_at) {
    TAVO_WARN("{} is already SAMPLING", util::debug_text(instance_id(state)));
    return {};
  }
  TAVO_DEBUG("GDX start-sampling");
  // A refused configuration does not stop the start; the device then samples with whatever period
  // it holds, which is why the log line below asks the device and not the command.
  configure(state, entry->sample_period_us, std::nullopt);
  TAVO_DEBUG("GoDirect device ({}) starting to sample with sample period: {} us",
             state.model->model_name(), state.device.measurement_period());
  state.read_mark.reset();
  // Set before the device is told to start. If that call fails the thread ends with started_at
  // still set, so stop_if_measuring() knows that a stop may be needed.
  state.started_at = clock_of(state).now();
  if (auto started = state.device.start_measurements(); !started) return started;
  return send_device_info(state);
}

GdResult<void> stop_sampling(GoDirectDevice& state) {
  // Cleared first, so that the thread counts as not sampling even when the stop command fails. The
  // stop is sent whether or not the device was sampling.
  state.started_at.reset();
  state.read_mark.reset();
  if (auto stopped = state.device.stop_measurements(); !stopped) return stopped;
  return send_device_info(state);
}

// Leaves a sampling device unqueried, because get_device_info() discards the packets ahead of its
// reply and would lose samples.
GdResult<void> check_status(GoDirectDevice& state) {
  const auto sampling = check_not_sampling(state);
  if (!sampling) return std::unexpected(sampling.error());
  if (*sampling) return {};
  // The reply only proves that the device still answers.
  if (auto info = state.device.get_device_info(); !info) return std::unexpected(info.error());
  return {};
}

GdResult<void> handle_command(GoDirectDevice& state, const Command& command) {
  TAVO_TRACE("GoDirect device ({}) received command: {}", state.model->model_name(),
             util::debug_text(command));
  // T is the type of the command held, and if constexpr keeps only its matching branch. A type not
  // listed lands in the last branch, so a new command is ignored with a debug line until it gets a
  // branch of its own.
  return std::visit(
      [&]<typename T>(const T& c) -> GdResult<void> {
        if constexpr (std::is_same_v<T, Command::CloseDevices>) {
          close(state);
        } else if constexpr (std::is_same_v<T, Command::CloseDevice>) {
          if (is_this_device(state, c.serial_number)) close(state);
        } else if constexpr (std::is_same_v<T, Command::StartSampling>) {
          return start_sampling(state, c);
        } else if constexpr (std::is_same_v<T, Command::StopSampling>) {
          return stop_sampling(state);
        } else if constexpr (std::is_same_v<T, Command::DevicesInfo>) {
          return send_device_info(state);
        } else if constexpr (std::is_same_v<T, Command::CheckStatus>) {
          return check_status(state);
        } else if constexpr (std::is_same_v<T, Command::ConfigureDevice>) {
          if (!is_this_device(state, c.serial_number)) return {};
          configure(state, c.sample_period_us, c.device_mode);
          return send_device_info(state);
        } else if constexpr (std::is_same_v<T, Command::RestartDevice>) {
          if (is_this_device(state, c.serial_number)) restart(state);
        } else if constexpr (std::is_same_v<T, Command::GoDirectModesInfo>) {
          if (is_this_device(state, c.serial_number)) return send_modes_info(state);
        } else if constexpr (std::is_same_v<T, Command::TAVoExit>) {
          TAVO_ERROR("Internal error, as 'TAVoExit' should not be passed to device handlers");
        } else if constexpr (std::is_same_v<T, Command::UpdateFirmware>) {
          TAVO_INFO("Firmware updates not supported for GoDirect");
        } else if constexpr (std::is_same_v<T, Command::AnalogOutSamples>) {
          TAVO_INFO("AnalogOutSamples not supported for GoDirect");
        } else if constexpr (std::is_same_v<T, Command::Stimulate>) {
          TAVO_INFO("Stimulate not supported for GoDirect");
        } else if constexpr (std::is_same_v<T, Command::SpecCalibrate> ||
                             std::is_same_v<T, Command::SpecWarmupStatus>) {
          TAVO_DEBUG("Ignored SpectroVis command: {}", util::debug_text(command));
        } else {
          // Connect, Drivers, ZeroInputs, TavoVersion, TakeDarkSample.
          TAVO_DEBUG("Ignored: {}", util::debug_text(command));
        }
        // Reached by the branches without a return of their own: closing, restarting and ignored
        // commands count as success. After close() it is the cleared alive flag, not the result,
        // that ends the thread.
        return {};
      },
      command.value);
}

GdResult<void> handle_message(GoDirectDevice& state, const SensorMessage& message) {
  if (std::holds_alternative<SensorMessage::StatusCheck>(message.value)) {
    TAVO_TRACE("GDX thread is still alive");
    (void)state.responses.send(SensorResponse{SensorResponse::Ack{}});
    return {};
  }
  if (std::holds_alternative<SensorMessage::Restart>(message.value)) {
    restart(state);
    return {};
  }
  return handle_command(state, std::get<Command>(message.value));
}

// The sample event of one read. A sensor number past the sensor table cannot
// name one of the device's channels and is refused.
GdResult<protocol::OkEvent::TimeSeriesData> sample_event(const GoDirectDevice& state,
                                                         const wire::GoDirectSampleSet& set) {
  protocol::OkEvent::TimeSeriesData data{set.serial_number, set.device_name, {}};
  // Sensor numbers 0 to 31 pass and fit into the signed channel type; without the check the cast
  // would turn 200 into -56. One refused number refuses the whole set, and sampling_step() then
  // ends the thread with the error.
  auto channel_of = [](std::uint8_t sensor_number) -> GdResult<std::int8_t> {
    if (sensor_number >= wire::kMaxSensors) {
      TAVO_ERROR("GoDirect sample of sensor {} lies past the device's sensors", sensor_number);
      return std::unexpected(BridgeError::InvalidParameters());
    }
    return static_cast<std::int8_t>(sensor_number);
  };
  auto bytes_of = [](const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
  if (set.int_values) {
    for (const auto& entry : *set.int_values) {
      const auto channel = channel_of(entry.sensor_number);
      if (!channel) return std::unexpected(channel.error());
      data.samples.push_back({*channel, bytes_of(wire::values_text(entry))});
    }
  }
  if (set.float_values) {
    for (const auto& entry : *set.float_values) {
      const auto channel = channel_of(entry.sensor_number);
      if (!channel) return std::unexpected(channel.error());
      // The decimals come from the sensor's own table entry. The channel check above has to run
      // first, as it keeps this index within the table.
      const int decimals = wire::value_decimals(state.device.sensor_table()[entry.sensor_number]);
      data.samples.push_back({*channel, bytes_of(wire::values_text(entry, decimals))});
    }
  }
  return data;
}

GdResult<void> sampling_step(GoDirectDevice& state) {
  if (!state.started_at) return {};
  util::Clock& clock = clock_of(state);
  const std::uint32_t period_us = state.device.measurement_period();
  const Duration interval = read_interval(period_us);
  if (!read_due(state.read_mark, interval, clock.now())) return {};

  TAVO_TRACE("GDX reading samples");
  // The reference time is the last mark or, as long as no samples of this run have been sent, the
  // start of sampling.
  auto set = state.model->read_samples(state.device, state.read_mark.value_or(*state.started_at));
  if (!set) {
    // A time-out just means that no samples came this time. The mark is not moved, and the thread
    // goes on.
    if (set.error().kind() == BridgeError::Kind::SensorReadTimeout) return {};
    return std::unexpected(set.error());
  }
  const std::size_t n = wire::max_value_count(*set);
  if (n > 0) {
    TAVO_TRACE("GDX formatting and sending {} samples", n);
    // An empty mark shows that these are the first samples of a run. StartedAt goes out ahead of
    // their event, once per run, with a start time worked out from the number of values and the
    // period.
    if (!state.read_mark) {
      const Instant start = reported_start(*state.started_at, clock.now(), n, period_us);
      (void)state.responses.send(SensorResponse{
          SensorResponse::StartedAt{.sample_period_us = period_us, .start_time = start}});
    }
    auto data = sample_event(state, *set);
    if (!data) return std::unexpected(data.error());
    protocol::ClientEvent event;
    std::get<protocol::OkEvent>(event.value)
        .value.emplace<protocol::OkEvent::TimeSeriesData>(std::move(*data));
    // A failed send of an event ends the thread, whereas a failed send of a response is ignored.
    // The mark below moves only after the event has gone out; a read without samples leaves it
    // alone too.
    if (!state.events.send(std::move(event))) return std::unexpected(BridgeError::WebsocketError());
    state.read_mark = next_read_mark(state.read_mark, interval, clock.now());
  }
  TAVO_DEBUG("Number of samples read (and sent, for: {}): {}", instance_id(state), n);
  return {};
}

// Whether `batch[at]` is a configuration of this device that the next
// message concerning this device configures anew: only the last of a run of
// configurations is carried out (and reported).
bool superseded(const GoDirectDevice& state, const std::vector<SensorMessage>& batch,
                std::size_t at) {
  const auto configures_this = [&](const SensorMessage& message) {
    const auto* command = std::get_if<Command>(&message.value);
    const auto* configure = command ? command->get_if<Command::ConfigureDevice>() : nullptr;
    return configure && is_this_device(state, configure->serial_number);
  };
  // Not the opposite of configures_this: a message that is no configuration at all, such as
  // StopSampling, is neither, and that ends the search below.
  const auto of_other_device = [&](const SensorMessage& message) {
    const auto* command = std::get_if<Command>(&message.value);
    const auto* configure = command ? command->get_if<Command::ConfigureDevice>() : nullptr;
    return configure && !is_this_device(state, configure->serial_number);
  };
  if (!configures_this(batch[at])) return false;
  // Status checks and configurations of other devices are looked past. In the batch configure
  // this, status check, configure other, configure this, the first is superseded. With a
  // stop-sampling in place of the status check it is carried out, because the stop has to meet the
  // device as configured before it.
  for (std::size_t next = at + 1; next < batch.size(); ++next) {
    if (std::holds_alternative<SensorMessage::StatusCheck>(batch[next].value) ||
        of_other_device(batch[next]))
      continue;
    return configures_this(batch[next]);
  }
  return false;
}

// Takes the queued messages (at most `kMessagesPerCycle`) and handles them in
// order, the back end's liveness probes first; while the commands keep the
// thread busy, it tells the back end every `kBusyAnswerInterval` that it is
// alive. An error of a handler ends the thread; so does a command after which
// the device is no longer connected (success).
std::optional<GdResult<void>> drain_messages(GoDirectDevice& state) {
  // An empty queue returns at once with nullopt, which tells run() to carry on; a value in the
  // optional ends the thread with that result.
  auto first = state.messages.try_recv();
  if (!first) {
    if (first.error() == util::TryRecvError::Closed && state.alive) {
      // Nobody can close the device any more: close it now.
      TAVO_INFO("GoDirect ({}) message channel closed", instance_id(state));
      close(state);
    }
    return std::nullopt;
  }
  std::vector<SensorMessage> batch;
  batch.push_back(std::move(*first));
  // One message is already in the batch, so 511 more make up the 512. Anything beyond waits for
  // the next cycle, with a sampling step in between, so a flood of commands cannot hold up the
  // reads for good.
  state.messages.try_recv_some(batch, kMessagesPerCycle - 1);

  util::Clock& clock = clock_of(state);
  for (const SensorMessage& message : batch)
    if (std::holds_alternative<SensorMessage::StatusCheck>(message.value))
      (void)handle_message(state, message);
  Instant answered = clock.now();
  for (std::size_t at = 0; at < batch.size(); ++at) {
    const SensorMessage& message = batch[at];
    if (std::holds_alternative<SensorMessage::StatusCheck>(message.value)) continue;
    if (superseded(state, batch, at)) continue;
    const bool is_command = std::holds_alternative<Command>(message.value);
    if (auto handled = handle_message(state, message); !handled) return handled;
    if (is_command && !state.device.connected()) {
      TAVO_INFO("GoDirect ({}) sensor no longer connected", instance_id(state));
      return GdResult<void>{};
    }
    // Checked between commands, so a single long one delays it. With commands of 400 ms each the
    // Ack follows the third, at 1200 ms, and the next second counts from there.
    if (clock.now() - answered >= kBusyAnswerInterval) {
      (void)state.responses.send(SensorResponse{SensorResponse::Ack{}});
      answered = clock.now();
    }
  }
  return std::nullopt;
}

}  // namespace

void configure(GoDirectDevice& state, std::uint32_t period_us, std::optional<std::string> mode) {
  const auto set = state.model->set_mode(state.device, period_us, std::move(mode));
  // A period or mode refused as InvalidParameters is kept as text in pending_error, and
  // sample_period_us stays as it was. Nothing is returned, so callers go on as after a success.
  if (!set && set.error().kind() == BridgeError::Kind::InvalidParameters) {
    state.pending_error = set.error().to_string();
    return;
  }
  state.sample_period_us = period_us;
}

// Returns true while the device is sampling, despite the name: the device information has then
// been sent in place of a status query. False means idle, and the caller may question the device.
GdResult<bool> check_not_sampling(GoDirectDevice& state) {
  if (!state.started_at) return false;
  TAVO_DEBUG("Device ('{}') is sampling, stop sampling first, before checking status",
             state.model->model_name());
  if (auto sent = send_device_info(state); !sent) return std::unexpected(sent.error());
  return true;
}

void restart(GoDirectDevice& state) {
  TAVO_WARN("TODO -- GoDirect device ({}) restart unimplemented", instance_id(state));
  close(state);
}

// Clears the sampling state before the stop command and ignores that command's result, so a device
// that no longer answers can be closed as well. The thread ends when run() next looks at alive.
void close(GoDirectDevice& state) {
  state.started_at.reset();
  state.read_mark.reset();
  (void)state.device.stop_measurements();
  state.alive = false;
  TAVO_INFO("GoDirect device ({}) closed", instance_id(state));
}

// Does nothing after close() or stop_sampling(), which have cleared started_at, so no second stop
// is sent. When the thread ended with a HidApiErrorString no command is tried either.
void stop_if_measuring(GoDirectDevice& state, const GdResult<void>& ended) {
  if (!state.started_at) return;
  if (!ended && ended.error().kind() == BridgeError::Kind::HidApiErrorString) return;
  TAVO_INFO("GoDirect device ({}) is still measuring as its thread ends, stopping it",
            instance_id(state));
  state.started_at.reset();
  state.read_mark.reset();
  (void)state.device.stop_measurements();
}

GdResult<void> run(GoDirectDevice& state) {
  TAVO_TRACE("Initialising GoDirect device: '{}'", state.model->model_name());
  auto started = state.model->start_up(state.device);
  if (started) {
    // Taken from the device because the model may pick the period in start_up(); GenericModel, for
    // one, sets 50000 us.
    state.sample_period_us = state.device.measurement_period();
    started = send_modes_info(state);
  }
  if (!started) {
    TAVO_ERROR("Error initialising GoDirect device {}", started.error());
    return {};
  }

  util::Clock& clock = clock_of(state);
  for (;;) {
    // Checked once per cycle. When a message has closed the device, the sampling step of that
    // cycle still runs, but returns at once because close() cleared started_at.
    if (!state.alive) return {};
    const Instant cycle_start = clock.now();
    // Messages come before sampling, so a stop takes effect before the next read.
    if (auto ended = drain_messages(state)) return *ended;
    if (auto sampled = sampling_step(state); !sampled) return sampled;
    const Duration pause = pacing_sleep(clock.now() - cycle_start);
    if (pause > Duration::zero()) clock.sleep(pause);
  }
}

}  // namespace tavo::sensors::godirect::driver::godirect_device
