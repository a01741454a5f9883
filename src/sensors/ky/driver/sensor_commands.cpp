/*
 * Carries out the commands queued for one Ky sensor by exchanging text lines with the device.
 * handle_command takes messages off the queue and handle picks the action by command type; the
 * actions call each other, so that closing may stop the sampler and stopping may restart the
 * device. They share state in KySensor: sampling_start is set while sampling, running is cleared
 * to end operation, restart_issued lets a restart go out once, and ky_sync holds the last stored
 * clock reading. Starting has a fixed order: settings, sampler and output preparation, a clock
 * reading, agreement on a frame, then the start command. A failed command is recorded and the
 * queue carries on.
 */
#include "sensors/ky/driver/sensor_commands.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sensors/ky/driver/device_comms.h"
#include "sensors/ky/driver/device_types.h"
#include "sensors/ky/protocol/decimal.h"
#include "sensors/ky/protocol/product_name.h"
#include "transport/device_labels.h"
#include "transport/sensor_messages.h"
#include "util/channel.h"
#include "util/debug_text.h"
#include "util/log.h"
#include "util/log_limiter.h"

namespace tavo::sensors::ky::driver {

namespace {

using protocol::Command;
using protocol::KySensorError;

std::string fresh_serial(const KySensor& sensor) { return sensor.label(); }

// Drops fractions of a microsecond. 32 bits hold about 71 minutes, ample for the one exchange
// measured with it.
std::uint32_t whole_us(util::Clock::Duration span) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(span).count());
}

// A text that goes into a device command line: a control character (a line
// break above all) would end the line early and let the rest act as a command
// of its own.
bool safe_in_command_line(std::string_view text) {
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters; this way UTF-8 text passes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// Covers the two texts that start_sampling writes into command lines, the gain and the optional
// coupling. A start without channel modes has nothing to check and passes.
bool safe_channel_modes(const protocol::SensorStartCommand& start) {
  if (!start.device_mode) return true;
  for (const auto& mode : *start.device_mode) {
    if (!safe_in_command_line(mode.gain_id)) return false;
    if (mode.ac_coupling && !safe_in_command_line(*mode.ac_coupling)) return false;
  }
  return true;
}

// One separator is chosen for the whole answer: ", " if it occurs anywhere, otherwise ",". Both
// "2000, 1000000" and "2000,1000000" give two pieces without a leading space. An answer with no
// separator, even an empty one, gives a single piece, so the caller has to check the count.
std::vector<std::string> split_usbsync(std::string_view answer) {
  const std::string_view separator = answer.find(", ") != std::string_view::npos ? ", " : ",";
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const auto at = answer.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.emplace_back(answer.substr(start));
      return pieces;
    }
    pieces.emplace_back(answer.substr(start, at - start));
    start = at + separator.size();
  }
}

BridgeError parse_error(wire::ParseIntError error) {
  return BridgeError::SensorDataParseIntError(std::string(wire::parse_int_error_text(error)));
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  // Text that is all white space has to leave here, because npos is no valid start for substr.
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

// Finds the prepare time in microseconds. A reply without text gives the default; otherwise the
// device type's override wins over the number in the reply, and a number that cannot be read falls
// back to the default. Only a failed command is an error. The command goes out even when an
// override exists.
KyResult<std::uint32_t> sampler_prepare(KySensor& sensor) {
  auto reply = device_comms::command(sensor, ">in/sampler/prepare\n");
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!*reply) return kDefaultPrepareUs;
  if (const auto prepare = sensor.device_type->sampler_prepare_override()) {
    TAVO_DEBUG("KySensor ({}) using sampler prepare time override: {} us", sensor.label(),
               *prepare);
    return *prepare;
  }
  const std::uint32_t prepare =
      wire::parse_decimal<std::uint32_t>(trimmed(**reply)).value_or(kDefaultPrepareUs);
  TAVO_DEBUG("KySensor ({}) sampler prepare time: {} us", sensor.label(), prepare);
  return prepare;
}

// The frame of the sensor's own root hub agreed in the barrier, or five frames
// after a fresh reading when the barrier gives none.
KyResult<std::uint16_t> agreed_start_frame(KySensor& sensor, const KySync& reading,
                                           std::uint32_t prepare_us) {
  const std::string label = sensor.label();
  // The barrier is given this sensor's frame reading together with its prepare time and root hub,
  // since frame numbers are counted per hub and are looked up by hub in the outcome.
  const device_sync::SofSyncEntry entry{.frame = reading.frame_reading(),
                                        .sampler_prepare_us = prepare_us,
                                        .usb_root_hub = sensor.usb_root_hub};
  // This may block for up to kSofBarrierTimeout. A barrier error, an outcome of another kind and a
  // target that names no frame for this hub all end in the fallback below, so a failed agreement
  // does not by itself stop the start.
  const auto outcome = sensor.sof_barrier.wait(label, entry, kSofBarrierTimeout);
  if (!outcome) {
    TAVO_ERROR("KySensor ({}) SOF sync failed with error: {}", label,
               util::debug_text(outcome.error()));
  } else if (const auto frame = outcome->frame_for(sensor.usb_root_hub)) {
    return *frame;
  } else if (outcome->kind() != device_sync::SofSyncResult::Kind::TargetSof) {
    TAVO_WARN("KySensor ({}) SOF sync aborted or timed out with reason: {}", label,
              util::debug_text(*outcome));
  }
  TAVO_WARN("KySensor ({}) SOF sync failed, falling back to 5ms in the future", label);
  // The reading passed in was taken before the wait and may be many frames old, so a start frame
  // worked out from it could already have gone by.
  auto fresh = usb_sync(sensor);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  // USB frame numbers have 11 bits, and the mask wraps the sum: 2046 + 5 = 2051 becomes 3.
  return static_cast<std::uint16_t>((fresh->sof_count + kFallbackStartFrames) & 0x7FF);
}

// Writes the Warn `text` unless the sensor's limit holds it back; a window that
// held some back is summarised first.
void warn_limited(KySensor& sensor, std::string_view kind, const std::string& text) {
  // Filled by admit when a window with held-back entries has ended. It is separate from the
  // returned decision, so a summary can be written even when the new text is held back.
  std::optional<log::RepeatLimiter::Held> ended;
  const bool write = sensor.repeated_warnings.admit(kind, text, sensor.clock.now(), ended);
  if (ended && ended->identical)
    TAVO_WARN("{} ... repeated {} times", ended->last, ended->count);
  else if (ended)
    TAVO_WARN("{} ... and {} similar entries", ended->last, ended->count);
  if (write) TAVO_WARN("{}", text);
}

// Runs one command. Where a command names a serial number, a mismatch returns success without
// touching the device, because the command is meant for another sensor.
KyResult<void> handle(KySensor& sensor, const Command& command) {
  TAVO_DEBUG("KySensor ({}) received command {}", fresh_serial(sensor), command);
  return std::visit(
      [&](const auto& c) -> KyResult<void> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Command::CloseDevices>) {
          return close(sensor);
        } else if constexpr (std::is_same_v<T, Command::CloseDevice>) {
          if (!own_serial(sensor, c.serial_number)) return {};
          TAVO_INFO("Rx close for KySensor ({}) serial {}", fresh_serial(sensor), c.serial_number);
          return close(sensor);
        } else if constexpr (std::is_same_v<T, Command::StartSampling>) {
          // The first entry with this sensor's serial number decides; a later duplicate is
          // ignored, and a list without this sensor is no error.
          for (const auto& start : c.sensors)
            if (own_serial(sensor, start.serial_number)) return start_sampling(sensor, start);
          return {};
        } else if constexpr (std::is_same_v<T, Command::StopSampling>) {
          // An idle sensor is left alone; otherwise it would be sent a stop line and have its data
          // cleared for nothing.
          if (!sensor.sampling_start) return {};
          return stop_sampler(sensor);
        } else if constexpr (std::is_same_v<T, Command::DevicesInfo>) {
          return sensor.send_device_info();
        } else if constexpr (std::is_same_v<T, Command::CheckStatus>) {
          // Two levels of result: an error means the failure could not even be recorded, while
          // false means the check failed and is already recorded. In the second case the sensor is
          // closed.
          auto good = check_status(sensor);
          if (!good) return std::unexpected(std::move(good.error()));
          if (!*good) return close(sensor);
          return {};
        } else if constexpr (std::is_same_v<T, Command::ConfigureDevice>) {
          // This comes before the serial check, so a mode is logged even when the command names
          // another sensor. The text comes from a client, hence the clipping and the limit on
          // repeats.
          if (c.device_mode)
            warn_limited(sensor, "mode",
                         fmt::format("Mode '{}' ignored, for KySensor ({}) serial {}",
                                     log::clip_client_text(*c.device_mode), fresh_serial(sensor),
                                     log::clip_client_text(c.serial_number)));
          if (!own_serial(sensor, c.serial_number)) return {};
          return set_interval(sensor, c.sample_period_us);
        } else if constexpr (std::is_same_v<T, Command::RestartDevice>) {
          if (!own_serial(sensor, c.serial_number)) return {};
          return restart(sensor);
        } else if constexpr (std::is_same_v<T, Command::TAVoExit>) {
          TAVO_WARN(
              "Internal error, as 'TAVoExit' should not be passed to device handlers. KySensor "
              "({})",
              fresh_serial(sensor));
          return {};
        } else if constexpr (std::is_same_v<T, Command::UpdateFirmware>) {
          TAVO_INFO("KySensor ({}) ignoring update firmware command. Device doesn't need update.",
                    fresh_serial(sensor));
          return {};
        } else if constexpr (std::is_same_v<T, Command::ZeroInputs>) {
          if (!own_serial(sensor, c.serial_number)) return {};
          auto done = device_comms::command(sensor, ">in/sampler/doadcoffsetcal\n");
          if (!done) return std::unexpected(std::move(done.error()));
          return {};
        } else if constexpr (std::is_same_v<T, Command::AnalogOutSamples> ||
                             std::is_same_v<T, Command::Stimulate>) {
          if (!own_serial(sensor, c.serial_number)) return {};
          // The two commands differ only in this: Stimulate replaces the samples already there,
          // AnalogOutSamples adds to them. The device type does the rest.
          const SamplesAction action = std::is_same_v<T, Command::Stimulate>
                                           ? SamplesAction::Replace
                                           : SamplesAction::Append;
          return sensor.device_type->analog_out_samples(sensor, action, c.channel,
                                                        c.samples_generation, c.samples);
        } else {
          TAVO_DEBUG("KySensor ({}) ignoring non-Ky sensor command: {}", fresh_serial(sensor),
                     util::debug_text(command));
          return {};
        }
      },
      command.value);
}

}  // namespace

bool own_serial(const KySensor& sensor, std::string_view serial_number) {
  return serial_number == sensor.label();
}

// While the sensor is running, one call handles at most kCommandsPerCycle messages, so a full
// queue cannot hold up the rest of the cycle. Once running is cleared, possibly by a command in
// this very loop, the limit no longer applies and the queue is emptied.
KyResult<void> handle_command(KySensor& sensor, bool* channel_closed) {
  // Cleared first because the return after the message limit does not set it, and the caller would
  // otherwise see an old value.
  if (channel_closed) *channel_closed = false;
  for (std::size_t handled = 0; !sensor.running || handled < kCommandsPerCycle; ++handled) {
    auto message = sensor.message_rx.try_recv();
    if (!message) {
      // An empty queue and a closed one both return success; this flag is the only way to tell
      // them apart.
      if (channel_closed) *channel_closed = message.error() == util::TryRecvError::Closed;
      return {};
    }
    // Answered without an exchange with the device, so the Ack shows that the thread is alive and
    // says nothing about the sensor.
    if (std::holds_alternative<transport::SensorMessage::StatusCheck>(message->value)) {
      TAVO_TRACE("KySensor ({}) thread is still running", fresh_serial(sensor));
      (void)sensor.response_tx.send(transport::SensorResponse{transport::SensorResponse::Ack{}});
      continue;
    }
    if (std::holds_alternative<transport::SensorMessage::Restart>(message->value)) {
      // A failure here goes straight to the caller, unlike a failed command, which is recorded
      // below.
      if (auto restarted = restart(sensor); !restarted) return restarted;
      continue;
    }
    if (auto handled_command = handle(sensor, std::get<Command>(message->value));
        !handled_command) {
      // Once the error is recorded the loop takes the next message, so one bad command does not
      // block those behind it. The caller sees an error only if recording it fails.
      if (auto recorded = sensor.record_error(std::move(handled_command.error())); !recorded)
        return recorded;
    }
  }
  return {};
}

KyResult<void> start_sampling(KySensor& sensor, const protocol::SensorStartCommand& start) {
  // Checked before anything is sent, so a refused start leaves the device's settings as they were.
  if (!safe_channel_modes(start)) return std::unexpected(BridgeError::InvalidParameters());
  const std::string label = sensor.label();
  // The '&' lines that arrive during sampling need a stored clock reading. It has to be fetched
  // now, because refresh_usb_sync does nothing once sampling_start is set.
  if (!sensor.ky_sync) {
    if (auto refreshed = refresh_usb_sync(sensor); !refreshed) return refreshed;
  }
  if (auto set = set_interval(sensor, start.sample_period_us); !set) return set;
  if (start.device_mode) {
    // Each setting is sent as a line of its own, for example ">in/cha2/setgainid 10\n" for channel
    // 2 and gain 10. Device info follows each accepted change, so what was reported stays right
    // even if a later channel fails.
    for (const auto& mode : *start.device_mode) {
      auto gain = device_comms::command(
          sensor, fmt::format(">in/cha{}/setgainid {}\n", mode.channel, mode.gain_id));
      if (!gain) return std::unexpected(std::move(gain.error()));
      if (auto sent = sensor.send_device_info(); !sent) return sent;
      if (!mode.ac_coupling) continue;
      auto coupling = device_comms::command(
          sensor, fmt::format(">in/cha{}/setaccoupling {}\n", mode.channel, *mode.ac_coupling));
      if (!coupling) return std::unexpected(std::move(coupling.error()));
      if (auto sent = sensor.send_device_info(); !sent) return sent;
    }
  }
  // Output is started before the sampler is prepared, then prepared and filled after it. All of
  // this comes ahead of the clock reading, so the time it takes does not age the reading given to
  // the barrier.
  if (auto out = sensor.device_type->start_analog_out(sensor, start.analog_out_channel); !out)
    return out;
  auto prepare_us = sampler_prepare(sensor);
  if (!prepare_us) return std::unexpected(std::move(prepare_us.error()));
  if (auto prepared = sensor.device_type->prepare_analog_out(sensor); !prepared) return prepared;
  if (auto filled = sensor.device_type->fill_analog_out(sensor, sensor.event_tx); !filled)
    return filled;

  // Serves only to agree on a frame; it is not stored in ky_sync.
  auto reading = usb_sync(sensor);
  if (!reading) return std::unexpected(std::move(reading.error()));
  TAVO_INFO("KySensor ({}) USB sync time SOF before wait: {}", label, reading->sof_count);
  auto target = agreed_start_frame(sensor, *reading, *prepare_us);
  if (!target) return std::unexpected(std::move(target.error()));
  TAVO_INFO("KySensor ({}) starting sampling at SOF target: {}", label, *target);

  const bool at_sof = sensor.device_type->starts_at_sof();
  // Types that start at a given frame get it in the command and keep it for the StartedOnFrame
  // report. Other types start when the plain command arrives, and the field is left alone.
  if (at_sof) sensor.sof_start_frame = *target;
  // Set before the command goes out, because samples may come in during the exchange and would be
  // dropped if the sensor still counted as idle.
  sensor.sampling_start = sensor.clock.now();
  auto started = device_comms::command(
      sensor, at_sof ? fmt::format(">in/sampler/start {}\n", *target) : ">in/sampler/start\n");
  if (!started) return std::unexpected(std::move(started.error()));
  // The sampler is already running by now, so a back end that has gone away is logged and does not
  // undo the start.
  if (!sensor.response_tx.send(transport::SensorResponse{transport::SensorResponse::Ack{}}))
    TAVO_WARN("Can not send sensor-response Ack. KySensor ({}) may have been closed.", label);
  return sensor.send_device_info();
}

// Returns a reading without storing it. The device answers at some moment between t0 and t1, so
// the reading is dated t0 and elapsed_us tells how wide that window was. An answer of "2000,
// 1000000" gives frame 2000 at an up-time of one second.
KyResult<KySync> usb_sync(KySensor& sensor) {
  const auto t0 = sensor.clock.now();
  auto answer = device_comms::inquire(sensor, "?dev/usbsync\n");
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto t1 = sensor.clock.now();
  TAVO_DEBUG("For KySensor ({}), command '?dev/usbsync', response: '{}'", fresh_serial(sensor),
             util::debug_text(*answer));
  const auto pieces = split_usbsync(*answer);
  // Further fields are ignored; only the first two are used.
  if (pieces.size() < 2) {
    BridgeError error(KySensorError::InquiryResponse(
        fmt::format("KySensor ({}) unexpected '?dev/usbsync' response: {}", fresh_serial(sensor),
                    util::debug_text(pieces))));
    TAVO_ERROR("{}", util::debug_text(error));
    return std::unexpected(std::move(error));
  }
  const auto sof_count = wire::parse_decimal<std::uint16_t>(pieces[0]);
  if (!sof_count) return std::unexpected(parse_error(sof_count.error()));
  // Needs 64 bits: an up-time in microseconds outgrows 32 bits after about 71 minutes.
  const auto uptime_us = wire::parse_decimal<std::uint64_t>(pieces[1]);
  if (!uptime_us) return std::unexpected(parse_error(uptime_us.error()));
  TAVO_DEBUG("KySensor ({}), USB SOF = {}, Up-time = {} (us)", fresh_serial(sensor), *sof_count,
             *uptime_us);
  return KySync{.usbsync_at = t0,
                .elapsed_us = whole_us(t1 - t0),
                .uptime_us = *uptime_us,
                .sof_count = *sof_count};
}

// During sampling this succeeds without asking the device and leaves the stored reading alone,
// since the sampler's '&' lines move that reading forward. If the exchange fails, the earlier
// reading is kept.
KyResult<void> refresh_usb_sync(KySensor& sensor) {
  if (sensor.sampling_start) {
    TAVO_DEBUG("KySensor ({}) is sampling, so ignoring", fresh_serial(sensor));
    return {};
  }
  auto reading = usb_sync(sensor);
  if (!reading) return std::unexpected(std::move(reading.error()));
  sensor.ky_sync = *reading;
  return {};
}

KyResult<void> stop_sampler(KySensor& sensor) {
  if (auto stopped = device_comms::command(sensor, ">in/sampler/stop\n"); !stopped)
    return std::unexpected(std::move(stopped.error()));
  // Must come after the device has accepted the stop and before the refresh, which would skip its
  // reading while sampling_start is still set.
  sensor.sampling_start.reset();
  if (auto refreshed = refresh_usb_sync(sensor); !refreshed) return refreshed;
  if (auto sent = sensor.send_device_info(); !sent) return sent;
  // Left until last so that data sent during the exchanges above is cleared as well. A true result
  // means the sampler had also stopped on its own, and the device is then restarted.
  auto stopped_on_its_own = device_comms::clear_leftover_data(sensor);
  if (!stopped_on_its_own) return std::unexpected(std::move(stopped_on_its_own.error()));
  if (*stopped_on_its_own) return restart(sensor);
  return {};
}

KyResult<void> set_interval(KySensor& sensor, std::uint32_t period_us) {
  auto set = device_comms::command(sensor, fmt::format(">in/sampler/setinterval {}\n", period_us));
  if (!set) return std::unexpected(std::move(set.error()));
  // Stored only once the device has accepted it, so a refused period never shows up in the report
  // of the sampler's start.
  sensor.sample_period_us = period_us;
  return sensor.send_device_info();
}

KyResult<void> restart(KySensor& sensor) {
  // Cleared before anything else, so the sensor stops running even if the restart was already
  // issued or a command below fails.
  sensor.running = false;
  // Several paths can ask for a restart, such as a stopped sampler and then a close. Only the
  // first sends commands and raises the restart count; later calls log how long ago that was and
  // succeed.
  if (sensor.restart_issued) {
    TAVO_WARN("Already restarting KySensor ({}), issued {} ms ago!", fresh_serial(sensor),
              std::chrono::duration_cast<std::chrono::milliseconds>(sensor.clock.now() -
                                                                    *sensor.restart_issued)
                  .count());
    return {};
  }
  const auto id = sensor.transport->sensor_id();
  if (const auto count =
          transport::device_labels::increment_restart_count(id.product_name, id.serial_number))
    TAVO_INFO("Restarting device ({}, restarts: {})", fresh_serial(sensor), *count);
  // Noted before the commands are sent, so a restart that fails halfway is not tried again by a
  // later call.
  sensor.restart_issued = sensor.clock.now();
  if (auto done = device_comms::command(sensor, ">dev/restart\n"); !done)
    return std::unexpected(std::move(done.error()));
  if (auto done = device_comms::command(sensor, "*q\n"); !done)
    return std::unexpected(std::move(done.error()));
  return {};
}

// True means the sensor answered, or is sampling and was not asked; either way the error count
// starts again from zero. False means the exchange failed and the error has been recorded. An
// error comes back only when recording failed.
KyResult<bool> check_status(KySensor& sensor) {
  auto refreshed = refresh_usb_sync(sensor);
  if (refreshed) {
    sensor.error_count = 0;
    return true;
  }
  TAVO_ERROR("Check status failed for KySensor ({}) with: {}", fresh_serial(sensor),
             util::debug_text(refreshed.error()));
  if (auto recorded = sensor.record_error(std::move(refreshed.error())); !recorded)
    return std::unexpected(std::move(recorded.error()));
  return false;
}

KyResult<void> update_sensor_info(KySensor& sensor) {
  // The changes are made to this copy and handed over at the end, so a failure on the way leaves
  // the transport's identity untouched.
  transport::SensorId id = sensor.transport->sensor_id();
  TAVO_INFO("Update sensor info ({})", util::debug_text(id));
  if (!id.awaiting_identity()) return {};
  TAVO_DEBUG("Updating KySensor ({}) info", id.instance_id);
  // The answer itself is not used, but the inquiry has to succeed before the serial number is
  // asked for.
  if (auto type = device_comms::inquire(sensor, "?dev/type\n"); !type)
    return std::unexpected(std::move(type.error()));
  auto serial = device_comms::inquire(sensor, "?dev/serialnum\n");
  if (!serial) return std::unexpected(std::move(serial.error()));
  // The product name is derived from the serial number, so this has to come before the next line
  // moves the string away.
  id.product_name = wire::product_name_from_serial(*serial);
  id.serial_number = std::move(*serial);
  auto number = transport::device_labels::get_device_number(id.product_name, id.serial_number);
  if (!number) return std::unexpected(std::move(number.error()));
  id.device_number = *number;
  // Cleared only now that name, serial number and device number are all known.
  id.incomplete = nullptr;
  return sensor.transport->update_sensor_info(std::move(id));
}

// Stops sampling first, which also clears sampling_start; the status check further down then
// really asks the device instead of passing unasked.
KyResult<void> close(KySensor& sensor) {
  if (sensor.sampling_start) {
    if (auto stopped = stop_sampler(sensor); !stopped) return stopped;
  }
  // Tested after the stop because stop_sampler may have restarted the device and cleared running.
  // A restarting device is not asked for its status.
  if (!sensor.running) {
    TAVO_DEBUG("Close called for disconnected Ky Sensor ({})", fresh_serial(sensor));
    return {};
  }
  auto good = check_status(sensor);
  if (!good) return std::unexpected(std::move(good.error()));
  if (*good) {
    TAVO_DEBUG("Ky Sensor ready for exit: '{}'", fresh_serial(sensor));
  } else {
    TAVO_WARN("Closing KySensor ({}) that has failed a status-check", fresh_serial(sensor));
    // The failed check may come from a sampler that stopped by itself, and the leftover data shows
    // whether it did. Errors here and in the restart do not prevent the close: the first is passed
    // over, the second only logged.
    const auto stopped_on_its_own = device_comms::clear_leftover_data(sensor);
    if (stopped_on_its_own && *stopped_on_its_own) {
      if (auto restarted = restart(sensor); !restarted)
        TAVO_WARN("KySensor ({}) restart-handler threw error: {}", sensor.label(),
                  restarted.error().to_string());
    }
  }
  sensor.clock.sleep(std::chrono::milliseconds(20));
  sensor.running = false;
  return {};
}

}  // namespace tavo::sensors::ky::driver
