/*
 * Turns a sensor's start answer into the report that is passed on, and gives the two message types
 * their copying, comparing and debug text. A StartedOnFrame or StartedAt answer goes through
 * start_time_from_response, and the resulting StartTime can then travel inside a SensorStarted
 * response. The debug writers append to the caller's string and leave what it already holds. Both
 * visits list one handler per alternative, so an alternative added in the header needs its handler
 * here too.
 */
#include "backend/backend_messages.h"

#include "util/debug_text.h"
#include "util/overloaded.h"

namespace tavo::backend {

// The labels are log text that the tests compare literally, so renaming a member must not change
// them. Unset optionals still print, as None.
void StartTime::fmt_debug(std::string& out) const {
  util::DebugRecord(out, "StartTime")
      .field("sensor_id", sensor_id)
      .field("sample_period_us", sample_period_us)
      .field("start_time", start_time)
      .field("usb_root_hub", usb_root_hub)
      .field("ky_sync_info", clock_reading)
      .field("sof_start_frame", sof_start_frame);
}

// get_if gives null when the response holds another alternative, so each block runs only for its
// own kind. The serial number is copied into the report, which may therefore outlive the view.
std::optional<StartTime> start_time_from_response(const transport::SensorResponse& response,
                                                  std::string_view serial_number) {
  if (const auto* on_frame =
          std::get_if<transport::SensorResponse::StartedOnFrame>(&response.value)) {
    // For example, {1000, 3, reading, none} with "KY-1" gives a period of 1000, root hub 3 and no
    // start_time. The start frame is itself optional and passes through unset.
    return StartTime{.sensor_id = std::string(serial_number),
                     .sample_period_us = on_frame->sample_period_us,
                     .start_time = std::nullopt,
                     .usb_root_hub = on_frame->usb_root_hub,
                     .clock_reading = on_frame->clock_reading,
                     .sof_start_frame = on_frame->sof_start_frame};
  }
  if (const auto* at = std::get_if<transport::SensorResponse::StartedAt>(&response.value)) {
    // This kind of start carries an instant, so the three frame-related fields stay empty.
    return StartTime{.sensor_id = std::string(serial_number),
                     .sample_period_us = at->sample_period_us,
                     .start_time = at->start_time,
                     .usb_root_hub = std::nullopt,
                     .clock_reading = std::nullopt,
                     .sof_start_frame = std::nullopt};
  }
  // Ack, Nil and StartDelay end here, so callers must test the result before using it.
  return std::nullopt;
}

// A default command is not empty: the variant holds its first alternative, ForwardToSensors.
// Reordering the alternatives would change that.
BackendCommand::BackendCommand() = default;
BackendCommand::BackendCommand(const BackendCommand& other) = default;
BackendCommand::BackendCommand(BackendCommand&& other) noexcept = default;
BackendCommand& BackendCommand::operator=(const BackendCommand& other) = default;
BackendCommand& BackendCommand::operator=(BackendCommand&& other) noexcept = default;
BackendCommand::~BackendCommand() = default;
// Different alternatives are unequal; equal ones compare by their own operator, which for
// ConnectSensor looks at the instance_id alone.
bool BackendCommand::operator==(const BackendCommand& other) const { return value == other.value; }

void BackendCommand::fmt_debug(std::string& out) const {
  // Overloaded picks the handler by the held type. Alternatives without data write their bare
  // name, with no parentheses.
  std::visit(
      util::Overloaded{
          [&](const ForwardToSensors& c) {
            util::DebugTuple(out, "ForwardToSensors").field(c.command);
          },
          [&](const ForwardToSensor& c) {
            util::DebugTuple(out, "ForwardToSensor").field(c.instance_id).field(c.command);
          },
          [&](const ScanningEnable& c) { util::DebugTuple(out, "ScanningEnable").field(c.enable); },
          [&](const GetDevicesInfo&) { out.append("GetDevicesInfo"); },
          [&](const GetInstanceIds&) { out.append("GetInstanceIds"); },
          [&](const ConnectNewSensors&) { out.append("ConnectNewSensors"); },
          [&](const ConnectBySerial& c) { util::DebugTuple(out, "ConnectBySerial").field(c.id); },
          [&](const ConnectSensor& c) {
            util::DebugTuple(out, "ConnectSensor").field(c.sensor_id);
          },
          [&](const CloseAllDevices&) { out.append("CloseAllDevices"); },
          [&](const ClientConnected&) { out.append("ClientConnected"); },
          [&](const ClientDisconnected&) { out.append("ClientDisconnected"); },
          [&](const DetectDriverStatus&) { out.append("DetectDriverStatus"); },
          [&](const StartNewSofBarrier& c) {
            util::DebugTuple(out, "StartNewSofBarrier").field(c.serial_numbers);
          },
      },
      value);
}

// The default response is likewise the first alternative, SensorInstances with an empty list.
BackendResponse::BackendResponse() = default;
BackendResponse::BackendResponse(const BackendResponse& other) = default;
BackendResponse::BackendResponse(BackendResponse&& other) noexcept = default;
BackendResponse& BackendResponse::operator=(const BackendResponse& other) = default;
BackendResponse& BackendResponse::operator=(BackendResponse&& other) noexcept = default;
BackendResponse::~BackendResponse() = default;
bool BackendResponse::operator==(const BackendResponse& other) const {
  return value == other.value;
}

void BackendResponse::fmt_debug(std::string& out) const {
  // Ack is written as a record with a named field, as in "Ack { num_sensors: 3 }"; the others are
  // tuples, as in RestartedSensor("r").
  std::visit(
      util::Overloaded{
          [&](const SensorInstances& r) {
            util::DebugTuple(out, "SensorInstances").field(r.instance_ids);
          },
          [&](const RestartedSensor& r) { util::DebugTuple(out, "RestartedSensor").field(r.id); },
          [&](const Ack& r) { util::DebugRecord(out, "Ack").field("num_sensors", r.num_sensors); },
          [&](const SensorStarted& r) {
            util::DebugTuple(out, "SensorStarted").field(r.start_time);
          },
          [&](const DriverStatus& r) { util::DebugTuple(out, "DriverStatus").field(r.status); },
      },
      value);
}

}  // namespace tavo::backend
