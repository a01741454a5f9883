/*
 * Turns client events into compact JSON and into debug text. ClientEvent writes the outer "Ok" or
 * "Error" layer and hands the same output string on to OkEvent or ErrorEvent, which visit their
 * variant to add the payload. Variant names come from tables looked up by variant index, so JSON
 * and debug text use the same names. The copy, move, destroy and compare members of the three
 * types are defined here as well.
 */
#include "protocol/client_event.h"

#include "protocol/json_writer.h"
#include "util/overloaded.h"

namespace tavo::protocol {

namespace {

// Indexed by OkEvent::value.index(), so the order must match the alternatives of OkEvent::Variant:
// index 3 is TavoVersion in both. A new alternative needs its name at the same position, or later
// events carry the wrong "type".
constexpr std::string_view kOkNames[] = {
    "DevicesInfo",    "DeviceInfo",           "TAVoStatus",       "TavoVersion",
    "TimeSeriesData", "BinTimeSeriesData",    "StartTimeOffsets", "Log",
    "DriverStatus",   "FillAnalogOutSamples", "GoDirectModesInfo"};

// Follows the order of ErrorEvent::Variant in the same way, with index 3 for the plain text Error.
constexpr std::string_view kErrorNames[] = {"HidError", "LibusbError", "BleError", "Error"};

// A template because the two series payloads have the same member names but different sample
// types. The members join the object the caller has already opened, after its "type".
template <typename T>
void write_series(json::ObjectWriter& w, const T& series) {
  w.string("serial_number", series.serial_number);
  w.string("device_name", series.device_name);
  json::append_records(w.key("samples"), series.samples);
}

}  // namespace

// ---------------------------------------------------------------- OkEvent

OkEvent::OkEvent() = default;
OkEvent::OkEvent(const OkEvent& other) = default;
OkEvent::OkEvent(OkEvent&& other) noexcept = default;
OkEvent& OkEvent::operator=(const OkEvent& other) = default;
OkEvent& OkEvent::operator=(OkEvent&& other) noexcept = default;
OkEvent::~OkEvent() = default;
// Variants compare their index first, so two events of different kinds are unequal even when their
// members look alike.
bool OkEvent::operator==(const OkEvent& other) const { return value == other.value; }

// Needs a variant that holds a value, since a valueless one has the index variant_npos, which has
// no entry in the table. The returned view points at a string literal and so outlives the event.
std::string_view OkEvent::type_name() const { return kOkNames[value.index()]; }

// Payload members go into the same object as "type", not into a nested one. That is why records
// are asked to write_members into w, and why finish has to wait until the visit is over.
void OkEvent::write_json(std::string& out) const {
  json::ObjectWriter w(out);
  w.string("type", type_name());
  std::visit(util::Overloaded{
                 [&](const DevicesInfo& v) {
                   json::append_array(
                       w.key("device_instance_id"), v.device_instance_id,
                       [](std::string& o, const std::string& id) { json::append_string(o, id); });
                 },
                 [&](const DeviceInfo& v) { v.write_members(w); },
                 [&](const TAVoStatus& v) { v.write_members(w); },
                 [&](const TavoVersion& v) { w.string("version", v.version); },
                 [&](const TimeSeriesData& v) { write_series(w, v); },
                 [&](const BinTimeSeriesData& v) { write_series(w, v); },
                 [&](const StartTimeOffsets& v) { json::append_records(w.key("offsets"), v.offsets); },
                 [&](const Log& v) {
                   w.string("timestamp", v.timestamp);
                   w.string("level", v.level);
                   w.string("file", v.file);
                   // The line number is held as text, so it comes out quoted, unlike the integer
                   // members of the other payloads.
                   w.string("line", v.line);
                   w.string("message", v.message);
                 },
                 [&](const DriverStatus& v) {
                   // The namespace qualifier is required: inside this member function a bare
                   // write_json would find OkEvent::write_json, which takes only the output
                   // string.
                   protocol::write_json(w.key("dravon_driver"), v.dravon_driver);
                   w.integer("windows_version", v.windows_version);
                 },
                 [&](const FillAnalogOutSamples& v) {
                   w.string("serial_number", v.serial_number);
                   w.integer("channel", v.channel);
                   w.integer("num_samples", v.num_samples);
                 },
                 [&](const GoDirectModesInfo& v) { v.write_members(w); },
             },
             value);
  w.finish();
}

// Payloads declared inside OkEvent print their fields directly under the variant name. The three
// that are whole records print as a tuple around the record, so the record's own name shows up
// again inside the parentheses.
void OkEvent::fmt_debug(std::string& out) const {
  const std::string_view name = type_name();
  std::visit(
      util::Overloaded{
          [&](const DevicesInfo& v) {
            util::DebugRecord(out, name).field("device_instance_id", v.device_instance_id);
          },
          [&](const DeviceInfo& v) { util::DebugTuple(out, name).field(v); },
          [&](const TAVoStatus& v) { util::DebugTuple(out, name).field(v); },
          [&](const TavoVersion& v) { util::DebugRecord(out, name).field("version", v.version); },
          [&](const TimeSeriesData& v) {
            util::DebugRecord(out, name)
                .field("serial_number", v.serial_number)
                .field("device_name", v.device_name)
                .field("samples", v.samples);
          },
          [&](const BinTimeSeriesData& v) {
            util::DebugRecord(out, name)
                .field("serial_number", v.serial_number)
                .field("device_name", v.device_name)
                .field("samples", v.samples);
          },
          [&](const StartTimeOffsets& v) {
            util::DebugRecord(out, name).field("offsets", v.offsets);
          },
          [&](const Log& v) {
            util::DebugRecord(out, name)
                .field("timestamp", v.timestamp)
                .field("level", v.level)
                .field("file", v.file)
                .field("line", v.line)
                .field("message", v.message);
          },
          [&](const DriverStatus& v) {
            util::DebugRecord(out, name)
                .field("dravon_driver", v.dravon_driver)
                .field("windows_version", v.windows_version);
          },
          [&](const FillAnalogOutSamples& v) {
            util::DebugRecord(out, name)
                .field("serial_number", v.serial_number)
                .field("channel", v.channel)
                .field("num_samples", v.num_samples);
          },
          [&](const GoDirectModesInfo& v) { util::DebugTuple(out, name).field(v); },
      },
      value);
}

// ---------------------------------------------------------------- ErrorEvent

ErrorEvent::ErrorEvent() = default;
ErrorEvent::ErrorEvent(const ErrorEvent& other) = default;
ErrorEvent::ErrorEvent(ErrorEvent&& other) noexcept = default;
ErrorEvent& ErrorEvent::operator=(const ErrorEvent& other) = default;
ErrorEvent& ErrorEvent::operator=(ErrorEvent&& other) noexcept = default;
ErrorEvent::~ErrorEvent() = default;
// HidError and LibusbError with identical strings still differ, because the variant index takes
// part in the comparison.
bool ErrorEvent::operator==(const ErrorEvent& other) const { return value == other.value; }

std::string_view ErrorEvent::type_name() const { return kErrorNames[value.index()]; }

// The variant name is the key here, whereas OkEvent puts it in a "type" member.
void ErrorEvent::write_json(std::string& out) const {
  json::ObjectWriter w(out);
  // Writes the key and keeps a reference to the string that its value must be appended to next, so
  // nothing else may be written to w before the visit.
  std::string& inner = w.key(type_name());
  // For Error both lambdas fit, and overload resolution prefers the non-template one, so its text
  // becomes a bare string. The generic lambda serves the other alternatives, and compiles only
  // while they have sensor_id and error.
  std::visit(util::Overloaded{
                 [&](const Error& v) { json::append_string(inner, v.text); },
                 [&](const auto& v) {
                   // The inner object has to be finished before w is, so that the two objects
                   // close in nesting order.
                   json::ObjectWriter fields(inner);
                   fields.string("sensor_id", v.sensor_id);
                   fields.string("error", v.error);
                   fields.finish();
                 },
             },
             value);
  w.finish();
}

// Picks the lambda as write_json does: Error prints as a tuple around its text, the rest as
// records with two fields.
void ErrorEvent::fmt_debug(std::string& out) const {
  const std::string_view name = type_name();
  std::visit(
      util::Overloaded{
          [&](const Error& v) { util::DebugTuple(out, name).field(v.text); },
          [&](const auto& v) {
            util::DebugRecord(out, name).field("sensor_id", v.sensor_id).field("error", v.error);
          },
      },
      value);
}

// ---------------------------------------------------------------- ClientEvent

ClientEvent::ClientEvent() = default;
ClientEvent::ClientEvent(const ClientEvent& other) = default;
ClientEvent::ClientEvent(ClientEvent&& other) noexcept = default;
ClientEvent& ClientEvent::operator=(const ClientEvent& other) = default;
ClientEvent& ClientEvent::operator=(ClientEvent&& other) noexcept = default;
ClientEvent::~ClientEvent() = default;
bool ClientEvent::operator==(const ClientEvent& other) const { return value == other.value; }

// Appends to out without clearing it, so a caller reusing a buffer must empty it first. The nested
// event writes its complete object as the value of the single key.
void ClientEvent::serialize(std::string& out) const {
  json::ObjectWriter w(out);
  std::visit(util::Overloaded{
                 [&](const OkEvent& e) { e.write_json(w.key("Ok")); },
                 [&](const ErrorEvent& e) { e.write_json(w.key("Error")); },
             },
             value);
  w.finish();
}

// Adds one tuple layer around the nested event's debug text, so ErrorEvent::Error{"e"} reads
// Error(Error("e")).
void ClientEvent::fmt_debug(std::string& out) const {
  std::visit(util::Overloaded{
                 [&](const OkEvent& e) { util::DebugTuple(out, "Ok").field(e); },
                 [&](const ErrorEvent& e) { util::DebugTuple(out, "Error").field(e); },
             },
             value);
}

}  // namespace tavo::protocol
