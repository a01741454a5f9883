/*
 * Decides whether a message to a device thread is sent, merged, held back or refused. `deliver` is
 * the way in: it trims the backlog for a stop or close, then tries the merge, then the bound, and
 * otherwise ends in `send_to`, which turns a closed channel into an ended record and an error.
 * `feed_backlogs` later moves held commands through the same `send_to`. Both work on the record's
 * `ended`, `backlog` and `refused`, and measure the channel by `queued()`.
 */
#include "backend/sensor_delivery.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "protocol/client_event.h"
#include "protocol/command.h"
#include "util/log.h"

namespace tavo::backend {

namespace {

using protocol::BridgeError;
using protocol::Command;

// Commands that stop or close a sensor: never refused, never kept waiting
// behind the backlog.
bool stops_or_closes(const Command& command) {
  return command.is<Command::StopSampling>() || command.is<Command::CloseDevice>() ||
         command.is<Command::CloseDevices>();
}

// Commands that name one sensor and do nothing on the others' device threads.
bool names_another_sensor(const Command& command, std::string_view serial_number) {
  return std::visit(
      [&]<typename T>(const T& c) {
        // CloseDevice is not in this list because `deliver` settles it earlier; a command of any
        // type not listed counts as concerning this sensor.
        if constexpr (std::is_same_v<T, Command::ConfigureDevice> ||
                      std::is_same_v<T, Command::ZeroInputs> ||
                      std::is_same_v<T, Command::RestartDevice> ||
                      std::is_same_v<T, Command::AnalogOutSamples> ||
                      std::is_same_v<T, Command::Stimulate>) {
          return c.serial_number != serial_number;
        } else {
          return false;
        }
      },
      command.value);
}

}  // namespace

SensorDelivery::SensorDelivery(transport::EventSender events, DisconnectSender disconnects)
    : events_(std::move(events)), disconnects_(std::move(disconnects)) {}

bool SensorDelivery::post(ActiveSensor& sensor, transport::SensorMessage message) {
  // The kind must be read before the move below empties the message. It is noted only after a
  // successful send, so that the numbering in `sent` counts just what the channel took.
  const auto kind = WaitingMessages::kind_of(message, sensor.sensor_id.serial_number);
  if (!sensor.messages.send(std::move(message))) return false;
  sensor.sent.sent(kind);
  return true;
}

std::expected<void, BridgeError> SensorDelivery::send_to(ActiveSensor& sensor,
                                                         transport::SensorMessage message) {
  const std::string& id = sensor.sensor_id.instance_id;
  if (!sensor.ended) {
    if (post(sensor, std::move(message))) return {};
    // Set before the announcement, so a failure to announce is reported once as an unknown closed
    // channel; later sends skip this block and report the sensor as disconnected.
    sensor.ended = true;
    TAVO_WARN("Received: '{}', id: {}", protocol::kClosedChannelText, id);
    if (!disconnects_.send(id)) return std::unexpected(protocol::unknown_closed_channel());
  }
  return std::unexpected(BridgeError::SensorHasDisconnected(id));
}

std::expected<void, BridgeError> SensorDelivery::deliver(ActiveSensor& sensor,
                                                         transport::SensorMessage message,
                                                         Admission admission) {
  const std::string& serial_number = sensor.sensor_id.serial_number;
  const auto* command = std::get_if<Command>(&message.value);
  const bool stop_or_close = command && stops_or_closes(*command);
  if (stop_or_close) {
    const auto* close = command->get_if<Command::CloseDevice>();
    // On an ended record this falls through to `send_to`, so that the caller gets the disconnect
    // error instead of a success.
    if (close && close->serial_number != serial_number) {
      // Another sensor's close does nothing on this thread.
      if (!sensor.ended) return {};
    } else if (command->is<Command::StopSampling>()) {
      // It goes ahead of the backlog; what waits behind it must not undo it.
      sensor.backlog.drop_starts();
    } else {
      sensor.backlog.clear();
    }
  }
  // Must come after the trimming above: a repeated stop that is merged here has still dropped the
  // starts held in the backlog, which `sent` knows nothing of.
  if (!sensor.ended && sensor.sent.merges(WaitingMessages::kind_of(message, serial_number),
                                          sensor.messages.queued()))
    return {};
  // A command waits if the backlog holds anything, even when the channel has room, so that it
  // cannot overtake earlier ones. With an empty backlog and 7 messages queued it goes at once;
  // with 8 it is held.
  if (command && !stop_or_close && admission == Admission::WithinBound && !sensor.ended &&
      (!sensor.backlog.empty() || sensor.messages.queued() >= kChannelWindow)) {
    // A busy sensor is not kept busier by another sensor's commands.
    if (names_another_sensor(*command, serial_number)) return {};
    const std::size_t waiting = sensor.backlog.size() + sensor.messages.queued();
    // The post-increment lets only a refusal that finds the count at 0 go on to the warning and
    // the error event; later ones are just counted, and the caller sees success.
    if (sensor.backlog.hold(*command) || sensor.refused++ != 0) return {};
    const std::string_view kind = command->type_name();
    TAVO_WARN("Sensor (Id: {}) has {} commands waiting, refusing {} and more until it catches up",
              sensor.sensor_id.instance_id, waiting, kind);
    (void)events_.send(protocol::ClientEvent::error(protocol::ErrorEvent::Error{
        fmt::format("Sensor {} is busy with {} waiting commands: {} refused, and any more until "
                    "it has caught up",
                    serial_number, waiting, kind)}));
    return {};
  }
  return send_to(sensor, std::move(message));
}

void SensorDelivery::feed_backlogs(std::vector<ActiveSensor>& sensors) {
  for (ActiveSensor& sensor : sensors) {
    // The queue length is read again before each send: with 5 messages queued and none consumed
    // meanwhile, three commands are handed on. The check for an empty backlog is also what allows
    // `take()` to be dereferenced.
    while (!sensor.ended && !sensor.backlog.empty() && sensor.messages.queued() < kChannelWindow) {
      if (!send_to(sensor, transport::SensorMessage{*sensor.backlog.take()})) break;
    }
    // Commands held for an ended thread can no longer be delivered.
    if (sensor.ended) sensor.backlog.clear();
    if (sensor.backlog.empty() && sensor.refused != 0)
      TAVO_INFO("Sensor (Id: {}) takes commands again, {} refused while it was busy",
                sensor.sensor_id.instance_id, std::exchange(sensor.refused, 0));
  }
}

}  // namespace tavo::backend
