// The back end's watch over its device threads: one response per thread and
// pass, and every 2 s a liveness probe, with restart and removal of a thread
// that has been silent for more than 5 s.
#include <algorithm>

#include "backend/backend.h"
#include "util/log.h"

namespace tavo::backend {

namespace {

using tavo::util::debug_text;

bool listed(const std::vector<transport::SensorId>& list, std::string_view instance_id) {
  return std::any_of(list.begin(), list.end(),
                     [&](const transport::SensorId& id) { return id.instance_id == instance_id; });
}

}  // namespace

// Takes at most one response per sensor, so a thread with a full channel cannot hold up the
// others. Ids of dead threads are only gathered in `removals`; `active_` must keep its entries
// while the loop runs over it.
void Backend::poll_device_threads(std::vector<std::string>& removals) {
  for (ActiveSensor& sensor : active_) {
    auto response = sensor.responses.try_recv();
    if (response) {
      // Any response is a sign of life, whatever it carries; run_watchdog measures silence from
      // this moment.
      sensor.last_response = now();
      const auto& value = response->value;
      if (auto start = start_time_from_response(*response, sensor.sensor_id.serial_number)) {
        (void)responses_.send(BackendResponse{BackendResponse::SensorStarted{std::move(*start)}});
      } else if (std::holds_alternative<transport::SensorResponse::StartDelay>(value) ||
                 std::holds_alternative<transport::SensorResponse::Nil>(value)) {
        TAVO_WARN("Unhandled sensor-response message: {} for sensor: {}", *response,
                  debug_text(sensor.sensor_id.instance_id));
      }
      continue;
    }
    // Empty means the thread still holds its end of the channel and has nothing to say. Any other
    // error is taken as a thread that has ended.
    if (response.error() == tavo::util::TryRecvError::Empty) continue;
    // A closed channel gives the same error on each later pass, so `removed_` keeps one ended
    // thread from being logged and queued again.
    if (listed(removed_, sensor.sensor_id.instance_id)) continue;
    TAVO_WARN("Sensor handler for {} has terminated, with error: Disconnected",
              debug_text(sensor.sensor_id.instance_id));
    removals.push_back(sensor.sensor_id.instance_id);
    removed_.push_back(sensor.sensor_id);
  }
}

void Backend::run_watchdog(std::vector<std::string>& removals) {
  const device_sync::Instant at = now();
  // Passes that come too early return without moving `watchdog_at_`. With a 2 s period and a 5 s
  // limit, a thread last heard at 0 gets past the checks at 2 s and 4 s and is caught at 6 s.
  if (whole_ms(at - watchdog_at_) < static_cast<std::uint32_t>(kWatchdogPeriod.count())) return;
  watchdog_at_ = at;
  for (ActiveSensor& sensor : active_) {
    const std::string& id = sensor.sensor_id.instance_id;
    const std::uint32_t silence = whole_ms(at - sensor.last_response);
    if (silence > static_cast<std::uint32_t>(kSilenceLimit.count())) {
      TAVO_ERROR("Sensor (Id: {}) has not responded for {} ms", id, silence);
      ++sensor.error_count;
    }
    // A count left from earlier leads here too, even when the thread is not silent now.
    if (sensor.error_count != 0) {
      TAVO_WARN("Sensor (Id: {}) has too many errors {}", id, sensor.error_count);
      (void)SensorDelivery::post(sensor,
                                 transport::SensorMessage{transport::SensorMessage::Restart{}});
      removals.push_back(id);
    } else if (!SensorDelivery::post(
                   sensor, transport::SensorMessage{transport::SensorMessage::StatusCheck{}})) {
      TAVO_WARN("Failed to send status-check to {}, with error: SendError {{ .. }}", id);
      removals.push_back(id);
    }
  }
}

}  // namespace tavo::backend
