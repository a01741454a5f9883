/*
 * Runs one sensor from first contact to the end of its thread. `run` reads the identity, gets a
 * firmware verdict and then either blocks the sensor, waits for a permitted update or goes
 * straight to set-up; only after that does the cycle of messages, samples and analogue output
 * begin. Blocked and waiting sensors still take messages, but through a narrow loop of their own
 * that answers status and information requests and otherwise watches for a close or the update
 * command. The steps share their state through the `KySensor`: `running` ends the cycle,
 * `sampling_start` decides whether samples are read, and `error_count` closes a sensor that fails
 * too often.
 */
#include "sensors/ky/driver/sensor_thread.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "sensors/ky/driver/device_comms.h"
#include "sensors/ky/driver/device_types.h"
#include "sensors/ky/driver/firmware_update.h"
#include "sensors/ky/driver/sample_lines.h"
#include "sensors/ky/driver/sensor_commands.h"
#include "shared/tavo_settings.h"
#include "transport/device_labels.h"
#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::sensors::ky::driver {

namespace {

using protocol::Command;

constexpr std::string_view kBlockedText =
    "Firmware update blocked. Please wait 10 seconds, then replug your sensor.";

// Without stored settings the update goes ahead unasked. With them both switches must be on:
// `fw_updates` alone still makes the sensor wait for the user's command.
bool auto_update_allowed() {
  const auto settings = shared::stored_settings();
  return !settings || (settings->fw_updates && settings->auto_fw_update);
}

// The two waiting loops: what they share, and where they differ.
enum class WaitKind { Blocked, AwaitingUpdate };

// Some(true): the update command came; Some(false): closed; None: go on.
KyResult<std::optional<bool>> waiting_message(KySensor& sensor, WaitKind kind,
                                              const transport::SensorMessage& message) {
  const bool blocked = kind == WaitKind::Blocked;
  if (std::holds_alternative<transport::SensorMessage::StatusCheck>(message.value)) {
    TAVO_TRACE("KySensor ({}) thread is still running", sensor.label());
    (void)sensor.response_tx.send(transport::SensorResponse{transport::SensorResponse::Ack{}});
    return std::nullopt;
  }
  if (std::holds_alternative<transport::SensorMessage::Restart>(message.value)) {
    if (blocked)
      TAVO_INFO("KySensor ({}) ignoring restart - blocked from use", sensor.label());
    else
      TAVO_INFO("KySensor ({}) ignoring restart awaiting firmware update command", sensor.label());
    return std::nullopt;
  }
  // Status check and restart have returned above, so a command is what is left in the message.
  // Another kind of message would have to be handled before this line, as `std::get` throws on a
  // mismatch.
  const Command& command = std::get<Command>(message.value);
  TAVO_DEBUG("KySensor ({}) received command {}", sensor.label(), util::debug_text(command));
  if (command.is<Command::CloseDevices>()) {
    sensor.running = false;
    // False is an answer and ends the wait, whereas `std::nullopt` keeps it going. The two must
    // not be confused here, since both read as "no" at a glance.
    return false;
  }
  if (const auto* close = command.get_if<Command::CloseDevice>()) {
    if (!own_serial(sensor, close->serial_number)) return std::nullopt;
    TAVO_INFO("Rx close for KySensor ({}) serial {}", sensor.label(), close->serial_number);
    sensor.running = false;
    return false;
  }
  if (command.is<Command::DevicesInfo>()) {
    // Set again for each request, so that whoever asks about a blocked sensor is also told why it
    // cannot be used.
    if (blocked) sensor.error = std::string(kBlockedText);
    if (auto sent = sensor.send_device_info(); !sent)
      return std::unexpected(std::move(sent.error()));
    return std::nullopt;
  }
  if (command.is<Command::TAVoExit>()) {
    TAVO_WARN(
        "Internal error, as 'TAVoExit' should not be passed to device handlers. KySensor ({})",
        sensor.label());
    return std::nullopt;
  }
  // A blocked sensor does not get this far with an update command; it drops to the ignored ones
  // below, so the user cannot set off another update without replugging.
  if (!blocked && command.is<Command::UpdateFirmware>()) {
    TAVO_INFO("KySensor ({}) received firmware update command", sensor.label());
    return true;
  }
  if (blocked)
    TAVO_DEBUG("KySensor ({}) ignoring command - blocked from use: {}", sensor.label(),
               util::debug_text(command));
  else
    TAVO_DEBUG("KySensor ({}) ignoring command awaiting firmware update command: {}",
               sensor.label(), util::debug_text(command));
  return std::nullopt;
}

// Sleeps in `recv` until a message comes, and treats a channel that has closed like a close
// command by returning false.
KyResult<bool> wait_in(KySensor& sensor, WaitKind kind) {
  while (auto message = sensor.message_rx.recv()) {
    auto outcome = waiting_message(sensor, kind, *message);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // Tests whether there is an answer at all, not whether the answer is true; the second
    // dereference fetches the answer itself.
    if (*outcome) return **outcome;
  }
  return false;
}

// The answer is dropped because a blocked sensor can only be closed: true is returned for the
// update command alone, which is not accepted in this state.
KyResult<void> run_blocked(KySensor& sensor) {
  auto waited = wait_in(sensor, WaitKind::Blocked);
  if (!waited) return std::unexpected(std::move(waited.error()));
  return {};
}

KyResult<bool> wait_for_update_command(KySensor& sensor) {
  TAVO_INFO("KySensor ({}) waiting for firmware update command.", sensor.label());
  return wait_in(sensor, WaitKind::AwaitingUpdate);
}

// Reports the sensor with the reason for the block and no pending update, then stays in the
// waiting loop until it is closed. It is never set up, so it cannot sample.
KyResult<void> block(KySensor& sensor, const std::string& serial, const KyDeviceIdentity& identity,
                     FirmwareUpdateState verdict) {
  sensor.firmware_update_required = false;
  sensor.error = std::string(kBlockedText);
  if (auto sent = sensor.send_device_info(); !sent) return sent;
  TAVO_ERROR("For {}, requires update - but we've blocked it {} {}", serial,
             util::debug_text(identity.state), util::debug_text(verdict));
  TAVO_WARN("KySensor ({}) blocked from use.", sensor.label());
  sensor.error = std::string(kBlockedText);
  if (auto sent = sensor.send_device_info(); !sent) return sent;
  return run_blocked(sensor);
}

// Update (under the firmware lock), identity afresh, identity completion,
// sampler stop, frame-counter reading.
KyResult<void> update_and_set_up(KySensor& sensor) {
  {
    // One update at a time across the sensor threads. The inner braces release the lock before the
    // device is read again, so another sensor need not wait for the rest of this one's set-up.
    std::lock_guard lock(firmware_update_lock());
    if (auto updated = update_firmware_if_needed(sensor); !updated) return updated;
  }
  // What was read before the update may no longer hold after it, so the identity is read again and
  // replaces the stored one before its gaps are filled.
  auto identity = read_device_identity(sensor);
  if (!identity) return std::unexpected(std::move(identity.error()));
  sensor.sensor_info = std::move(identity->info);
  if (auto updated = update_sensor_info(sensor); !updated) return updated;
  // Sent directly because a StopSampling message does nothing while `sampling_start` is clear, as
  // it is here, although the device may still be sampling from earlier use.
  if (auto stopped = device_comms::command(sensor, ">in/sampler/stop\n"); !stopped)
    return std::unexpected(std::move(stopped.error()));
  return refresh_usb_sync(sensor);
}

// An existing record is completed in place. A new one is stored only after it has been read in
// full, so a failed read does not leave a half-filled record that looks present.
KyResult<void> read_static_info(KySensor& sensor) {
  auto& stored = sensor.sensor_info.device_static_info;
  if (stored) return sensor.device_type->device_static_info(sensor, *stored);
  protocol::DeviceStaticInfo fresh;
  if (auto read = sensor.device_type->device_static_info(sensor, fresh); !read) return read;
  stored = std::move(fresh);
  return {};
}

// One read phase: reads and processes while bytes arrive, for about 50 ms.
KyResult<void> read_samples(KySensor& sensor, const std::string& serial) {
  const auto t1 = sensor.clock.now();
  while (true) {
    auto read = device_comms::read_lines(sensor);
    KyResult<void> processed;
    // No bytes means the device has nothing more to say for now, which ends the phase early and
    // leaves the rest of the cycle for sleeping.
    if (read && *read == 0) return {};
    if (read) processed = process_data_lines(sensor);
    // At most one of the two can have failed: when the read fails, nothing is processed and
    // `processed` keeps its initial success.
    const BridgeError* failure = !read ? &read.error() : !processed ? &processed.error() : nullptr;
    if (failure) {
      TAVO_ERROR("Read-samples for KySensor ({}) failed, with: {}", serial,
                 util::debug_text(*failure));
      // The first failure ends the phase. Once it is recorded the thread goes on with the next
      // cycle, so a single bad read costs one error and not the sensor.
      return sensor.record_error(*failure);
    }
    // Checked after a batch has been processed, so the phase can overrun the limit by one batch
    // but never drops lines it has already read.
    if (sensor.clock.now() - t1 > kReadPhaseLimit) return {};
  }
}

// Messages come first in each cycle, so a stop or close takes effect before samples are read, and
// a start is followed by reading in the same cycle. Sample and output errors are only recorded;
// the loop fails when recording fails or when a handled message or a close returns an error.
KyResult<void> main_loop(KySensor& sensor, const std::string& serial) {
  while (sensor.running) {
    const auto t0 = sensor.clock.now();
    bool channel_closed = false;
    if (auto handled = handle_command(sensor, &channel_closed); !handled) return handled;
    if (!sensor.running) break;
    // A message channel whose every sender is gone can never close the sensor
    // again: the back end has let go of it.
    if (channel_closed) {
      TAVO_INFO("KySensor ({}) message channel closed", serial);
      if (auto closed = close(sensor); !closed) return closed;
      break;
    }
    if (sensor.sampling_start) {
      if (auto read = read_samples(sensor, serial); !read) return read;
    }
    // Frames lost to line noise count as one error per noisy run.
    if (sensor.line_reader.take_lost_sync() > 0) {
      BridgeError lost = BridgeError::KySensorSampleError(
          fmt::format("KySensor ({}) lost the frame boundary in its data", serial));
      if (auto recorded = sensor.record_error(std::move(lost)); !recorded) return recorded;
    }
    // The output is fed only while the sampler runs: a stopped stimulator
    // plays nothing, so polling it would only cost exchanges (and errors).
    if (sensor.sampling_start) {
      if (auto filled = sensor.device_type->fill_analog_out(sensor, sensor.event_tx); !filled) {
        TAVO_ERROR("KySensor ({}) failed to send analog output samples: {}", serial,
                   util::debug_text(filled.error()));
        if (auto recorded = sensor.record_error(std::move(filled.error())); !recorded)
          return recorded;
      }
    }
    // Comes after the steps that record errors, so those of this cycle already count. The limit
    // itself is still allowed, and a successful status check in between sets the count back to
    // zero.
    if (sensor.error_count > kErrorLimit) {
      TAVO_ERROR("KySensor ({}) too many errors! (errors = {})", serial, sensor.error_count);
      if (auto closed = close(sensor); !closed) return closed;
      break;
    }
    const auto sleep = cycle_sleep(sensor.clock.now() - t0);
    if (sleep.count() > 0) sensor.clock.sleep(sleep);
  }
  TAVO_INFO("KySensor ({}) device loop ended", serial);
  return {};
}

// A thread ends once `running` is cleared, but the messages it drained after
// a close may have started the sampler again: its close stops it, so that no
// sensor samples for a thread that is gone. A sensor told to restart is left
// alone: it reboots, which ends its sampling, and would not answer.
void leave_idle(KySensor& sensor, const std::string& serial) {
  if (sensor.running || !sensor.sampling_start || sensor.restart_issued) return;
  TAVO_INFO("KySensor ({}) is still sampling as its thread ends, stopping it", serial);
  // A failure here is only logged: the thread is ending anyway, and its result should remain that
  // of the main loop.
  if (auto closed = close(sensor); !closed)
    TAVO_ERROR("While closing KySensor ({}), error: {}", serial, util::debug_text(closed.error()));
}

}  // namespace

// A local static is created once, on first use and safely across threads, so every sensor thread
// of the process gets the same mutex.
std::mutex& firmware_update_lock() {
  static std::mutex lock;
  return lock;
}

// A cycle that has used up its time is followed at once by the next. One that is nearly used up
// still sleeps for the minimum, so it may last slightly longer than `kCycle`; otherwise the sleep
// is exactly what remains.
std::chrono::nanoseconds cycle_sleep(std::chrono::nanoseconds elapsed) {
  if (elapsed >= kCycle) return std::chrono::nanoseconds::zero();
  const std::chrono::nanoseconds rest = kCycle - elapsed;
  return rest <= kMinimumCycleSleep ? std::chrono::nanoseconds(kMinimumCycleSleep) : rest;
}

KyResult<void> run(KySensor& sensor) {
  const transport::SensorId id = sensor.transport->sensor_id();
  const std::string serial = id.serial_number;
  const std::uint32_t restarts =
      transport::device_labels::restart_count(id.product_name, id.serial_number).value_or(0);
  // A sensor with no count yet is taken as 0, so the warning starts at the third restart.
  if (restarts > 2) TAVO_WARN("Restarts for {} are: {}", serial, restarts);

  auto identity = read_device_identity(sensor);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // Must be set before the static information is read and the main loop runs, as both call through
  // this pointer.
  sensor.device_type = device_type_for_product(id.product_name);
  auto verdict = check_firmware(sensor, identity->info);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  sensor.sensor_info = identity->info;

  // The sensor has been through an update and the check still asks for one. Updating again could
  // repeat without end, so it is blocked instead.
  if (*verdict != FirmwareUpdateState::NotRequired && sensor.firmware_updated_status())
    return block(sensor, serial, *identity, *verdict);
  // Only these two verdicts ask for permission. A device already in its boot loader skips the
  // question and goes on to the update below.
  if (!identity->state.boot_loader_running && (*verdict == FirmwareUpdateState::Application ||
                                               *verdict == FirmwareUpdateState::UpdateTest)) {
    TAVO_INFO("KySensor ({}) requires user auth for firmware update.", serial);
    // Set before the device information is sent, so that the client learns of the pending update
    // and can offer the command this thread may be about to wait for.
    sensor.firmware_update_required = true;
    if (auto sent = sensor.send_device_info(); !sent) return sent;
    if (auto_update_allowed()) {
      TAVO_WARN("KySensor ({}) is auto-updating, without waiting for a user action", serial);
    } else {
      auto asked = wait_for_update_command(sensor);
      if (!asked) return std::unexpected(std::move(asked.error()));
      // Closed while waiting, or the channel has gone: an ordinary end, so the thread returns
      // success without touching the firmware.
      if (!*asked) {
        TAVO_WARN("KySensor ({}) device loop ended without receiving firmware update command",
                  serial);
        return {};
      }
    }
    TAVO_INFO("KySensor ({}) received firmware update command. Continuing with initialization.",
              serial);
  }

  const KyResult<void> set_up = update_and_set_up(sensor);
  TAVO_DEBUG("Initialisation result: {}",
             set_up ? std::string("Ok(())") : "Err(" + util::debug_text(set_up.error()) + ")");
  if (!set_up) {
    // A reboot during set-up is expected and not a failure: the thread ends with success and no
    // restart is sent to a device that is already restarting.
    if (set_up.error().kind() == BridgeError::Kind::KySensorRebooting) {
      sensor.running = false;
      TAVO_INFO("KySensor ({}) rebooting during initialisation", serial);
      return {};
    }
    TAVO_ERROR("Error initializing KySensor ({}) Err: {}", serial,
               util::debug_text(set_up.error()));
    TAVO_WARN("Attempting to RESTART KySensor ({})", serial);
    // The restart clears `running`, so the main loop below ends before its first cycle.
    if (auto restarted = restart(sensor); !restarted) return restarted;
  }
  if (auto static_info = read_static_info(sensor); !static_info) return static_info;
  // The outcome is kept until the sensor has been left idle, so the final stop also happens when
  // the loop ended with an error after `running` was cleared.
  KyResult<void> ended = main_loop(sensor, serial);
  leave_idle(sensor, serial);
  return ended;
}

}  // namespace tavo::sensors::ky::driver
