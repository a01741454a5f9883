/*
 * Turns the device and status records into debug text and into JSON, both appended to a string the
 * caller owns. For JSON, a record's write_json goes through write_object, which opens an object,
 * has the record's write_members fill it and closes it. Nested records follow the same path on the
 * same string, each written directly after its key. GoDirectModesInfo takes its own route through
 * serialize, since its object may need a leading type. The debug side lists the fields separately,
 * so a new field has to be added to both methods.
 */
#include "protocol/device_records.h"

namespace tavo::protocol {

namespace {

using json::ObjectWriter;
using util::DebugRecord;

// Works for any record with a const write_members that takes an ObjectWriter. Text already in
// `out` is kept, which lets a nested record be written into the middle of its parent's object.
template <typename Record>
void write_object(std::string& out, const Record& record) {
  ObjectWriter w(out);
  record.write_members(w);
  // Finishing comes last because members can only be added while the object is still open.
  w.finish();
}

// An optional record: null or the object.
template <typename Record>
void write_optional_record(std::string& out, const std::optional<Record>& record) {
  // The caller has already written the key, so both branches must append a value; skipping the
  // null would leave a key with nothing after it.
  if (record)
    record->write_json(out);
  else
    json::append_null(out);
}

}  // namespace

// ---------------------------------------------------------------- DriverStatus

std::string_view driver_status_name(DriverStatus status) {
  // There is no default label, so compilers that check enum switches can warn when a new status
  // has no case here.
  switch (status) {
    case DriverStatus::Installed:
      return "Installed";
    case DriverStatus::NotInstalled:
      return "NotInstalled";
    case DriverStatus::NotChecked:
      return "NotChecked";
    case DriverStatus::NotRequired:
      return "NotRequired";
  }
  // Reached only by a value outside the enumeration, for instance one cast from the number 7. It
  // then reads as NotChecked in both debug text and JSON, so the raw number is not visible in
  // either.
  return "NotChecked";
}

void fmt_debug(std::string& out, DriverStatus status) { out.append(driver_status_name(status)); }

// The status becomes an object rather than a bare string: NotInstalled gives
// {"type":"NotInstalled"}.
void write_json(std::string& out, DriverStatus status) {
  ObjectWriter w(out);
  w.string("type", driver_status_name(status));
  w.finish();
}

// ---------------------------------------------------------------- FWVersion

void FWVersion::fmt_debug(std::string& out) const {
  DebugRecord(out, "FWVersion")
      .field("maj", maj)
      .field("min", min)
      .field("release", release)
      .field("stage", stage)
      .field("build", build)
      .field("pack_time", pack_time);
}

// The five version parts stay separate numbers and are not joined into one version string. Version
// 1.2.3 with stage 0, build 4 and no pack time gives
// "maj":1,"min":2,"release":3,"stage":0,"build":4,"pack_time":null.
void FWVersion::write_members(ObjectWriter& w) const {
  w.integer("maj", maj);
  w.integer("min", min);
  w.integer("release", release);
  w.integer("stage", stage);
  w.integer("build", build);
  w.optional_string("pack_time", pack_time);
}

void FWVersion::write_json(std::string& out) const { write_object(out, *this); }

// ---------------------------------------------------------------- analogue output

void AnalogOutChannelStatus::fmt_debug(std::string& out) const {
  DebugRecord(out, "AnalogOutChannelStatus")
      .field("channel", channel)
      .field("gain_list", gain_list)
      .field("gain_id", gain_id)
      .field("label", label)
      .field("flags", flags);
}

void AnalogOutChannelStatus::write_members(ObjectWriter& w) const {
  w.integer("channel", channel);
  w.optional_string("gain_list", gain_list);
  // Absent and zero stay distinct for a client: no gain_id gives null, while a gain_id of 0 gives
  // 0. The same holds for flags below.
  w.optional_integer("gain_id", gain_id);
  w.optional_string("label", label);
  w.optional_integer("flags", flags);
}

void AnalogOutChannelStatus::write_json(std::string& out) const { write_object(out, *this); }

void AnalogOutStatus::fmt_debug(std::string& out) const {
  DebugRecord(out, "AnalogOutStatus")
      .field("num_channels", num_channels)
      .field("channels", channels);
}

void AnalogOutStatus::write_members(ObjectWriter& w) const {
  // Written as stored, not taken from the size of `channels`, and nothing here compares the two. A
  // record with num_channels 2 and an empty list still reports 2, so whoever fills the record
  // keeps them in step.
  w.integer("num_channels", num_channels);
  json::append_records(w.key("channels"), channels);
}

void AnalogOutStatus::write_json(std::string& out) const { write_object(out, *this); }

void AnalogOutSamplerChannelStatus::fmt_debug(std::string& out) const {
  DebugRecord(out, "AnalogOutSamplerChannelStatus")
      .field("channel", channel)
      .field("is_enabled", is_enabled);
}

void AnalogOutSamplerChannelStatus::write_members(ObjectWriter& w) const {
  w.integer("channel", channel);
  // Tests whether a value is present, not whether it is true. An optional holding false goes to
  // the first branch and is written as false; only an empty one becomes null, which gives the
  // client three distinct states.
  if (is_enabled)
    w.boolean("is_enabled", *is_enabled);
  else
    json::append_null(w.key("is_enabled"));
}

void AnalogOutSamplerChannelStatus::write_json(std::string& out) const { write_object(out, *this); }

void AnalogOutSamplerStatus::fmt_debug(std::string& out) const {
  DebugRecord(out, "AnalogOutSamplerStatus")
      .field("sampler_interval", sampler_interval)
      .field("sampler_interval_list", sampler_interval_list)
      .field("sampler_buffer_size", sampler_buffer_size)
      .field("channels", channels);
}

void AnalogOutSamplerStatus::write_members(ObjectWriter& w) const {
  w.optional_integer("sampler_interval", sampler_interval);
  w.optional_string("sampler_interval_list", sampler_interval_list);
  w.optional_integer("sampler_buffer_size", sampler_buffer_size);
  // The list is not optional, so its key is written even when there are no channels, unlike the
  // three settings above, which can be null.
  json::append_records(w.key("channels"), channels);
}

void AnalogOutSamplerStatus::write_json(std::string& out) const { write_object(out, *this); }

void DeviceStaticInfo::fmt_debug(std::string& out) const {
  DebugRecord(out, "DeviceStaticInfo")
      .field("offset_time", offset_time)
      .field("out_analog_status", out_analog_status)
      .field("out_analog_sampler_status", out_analog_sampler_status);
}

void DeviceStaticInfo::write_members(ObjectWriter& w) const {
  w.optional_integer("offset_time", offset_time);
  // Both keys stay in the object when their record is absent, with null as the value. DeviceInfo
  // treats its own optional records differently, so the two patterns are not interchangeable for
  // clients that look for a key.
  write_optional_record(w.key("out_analog_status"), out_analog_status);
  write_optional_record(w.key("out_analog_sampler_status"), out_analog_sampler_status);
}

void DeviceStaticInfo::write_json(std::string& out) const { write_object(out, *this); }

// ---------------------------------------------------------------- KySensorInfo

void KySensorInfo::fmt_debug(std::string& out) const {
  DebugRecord(out, "KySensorInfo")
      .field("firmware_version", firmware_version)
      .field("bootloader_version", bootloader_version)
      .field("hardware_variant", hardware_variant)
      .field("device_static_info", device_static_info);
}

void KySensorInfo::write_members(ObjectWriter& w) const {
  // key() runs before write_json is entered, so the key text is in the string before the nested
  // object opens. The nested writer finishes inside the call, and only then does this object go on
  // with its next member.
  firmware_version.write_json(w.key("firmware_version"));
  bootloader_version.write_json(w.key("bootloader_version"));
  w.integer("hardware_variant", hardware_variant);
  // A sensor without static info still has this key, set to null, whereas a DeviceInfo without any
  // KySensorInfo lacks the whole "kysensor_info" key.
  write_optional_record(w.key("device_static_info"), device_static_info);
}

void KySensorInfo::write_json(std::string& out) const { write_object(out, *this); }

// ---------------------------------------------------------------- GoDirect

void GDSensor::fmt_debug(std::string& out) const {
  DebugRecord(out, "GDSensor")
      .field("sensor_number", sensor_number)
      .field("sensor_id", sensor_id)
      .field("numeric_meas_type", numeric_meas_type)
      .field("sampling_mode", sampling_mode)
      .field("sensor_description", sensor_description)
      .field("sensor_unit", sensor_unit)
      .field("measurement_uncertainty", measurement_uncertainty)
      .field("min_measurement", min_measurement)
      .field("max_measurement", max_measurement)
      .field("min_measurement_period", min_measurement_period)
      .field("max_measurement_period", max_measurement_period)
      .field("typ_measurement_period", typ_measurement_period)
      .field("measurement_period_granularity", measurement_period_granularity)
      .field("mutual_exclusion_mask", mutual_exclusion_mask);
}

// No member is optional, so each key has a real value and a field nobody filled shows its default,
// 0 or an empty string. The uncertainty and the two measurement limits are doubles and go through
// number(); the periods are integers, with max_measurement_period being the 64-bit one.
void GDSensor::write_members(ObjectWriter& w) const {
  w.integer("sensor_number", sensor_number);
  w.integer("sensor_id", sensor_id);
  w.integer("numeric_meas_type", numeric_meas_type);
  w.integer("sampling_mode", sampling_mode);
  w.string("sensor_description", sensor_description);
  w.string("sensor_unit", sensor_unit);
  w.number("measurement_uncertainty", measurement_uncertainty);
  w.number("min_measurement", min_measurement);
  w.number("max_measurement", max_measurement);
  w.integer("min_measurement_period", min_measurement_period);
  w.integer("max_measurement_period", max_measurement_period);
  w.integer("typ_measurement_period", typ_measurement_period);
  w.integer("measurement_period_granularity", measurement_period_granularity);
  w.integer("mutual_exclusion_mask", mutual_exclusion_mask);
}

void GDSensor::write_json(std::string& out) const { write_object(out, *this); }

void GDMode::fmt_debug(std::string& out) const {
  DebugRecord(out, "GDMode")
      .field("mode_name", mode_name)
      .field("current", current)
      .field("default", default_)
      .field("sensors", sensors);
}

void GDMode::write_members(ObjectWriter& w) const {
  w.string("mode_name", mode_name);
  w.boolean("current", current);
  w.boolean("default", default_);
  // Each sensor is written through its own record methods, so a change to GDSensor's members also
  // shows up here and in everything that contains a mode.
  json::append_records(w.key("sensors"), sensors);
}

void GDMode::write_json(std::string& out) const { write_object(out, *this); }

void GoDirectModesInfo::fmt_debug(std::string& out) const {
  DebugRecord(out, "GoDirectModesInfo")
      .field("device_instance_id", device_instance_id)
      .field("serial_number", serial_number)
      .field("device_name", device_name)
      .field("modes", modes)
      .field("sampling", sampling)
      .field("error", error);
}

// Leaves out the type on purpose: serialize adds it when wanted, so both forms share this one list
// of members and cannot drift apart.
void GoDirectModesInfo::write_members(ObjectWriter& w) const {
  w.string("device_instance_id", device_instance_id);
  w.string("serial_number", serial_number);
  w.string("device_name", device_name);
  json::append_records(w.key("modes"), modes);
  w.boolean("sampling", sampling);
  w.optional_string("error", error);
}

void GoDirectModesInfo::serialize(std::string& out, bool with_type) const {
  ObjectWriter w(out);
  // Has to stand between opening the object and write_members, because members appear in the order
  // they are written and the type comes first in the event form.
  if (with_type) w.string("type", "GoDirectModesInfo");
  write_members(w);
  w.finish();
}

// This record has debug text only; it has no JSON methods.
void GoDirectFloatValues::fmt_debug(std::string& out) const {
  DebugRecord(out, "GoDirectFloatValues")
      .field("sensor_number", sensor_number)
      .field("values", values);
}

// ---------------------------------------------------------------- DeviceInfo

void DeviceInfo::fmt_debug(std::string& out) const {
  // Both optional records are passed on here even when empty, so debug text and JSON differ: the
  // JSON drops their keys.
  DebugRecord(out, "DeviceInfo")
      .field("device_instance_id", device_instance_id)
      .field("serial_number", serial_number)
      .field("device_name", device_name)
      .field("device_number", device_number)
      .field("sampling", sampling)
      .field("sample_period_us", sample_period_us)
      .field("error", error)
      .field("firmware_updating", firmware_updating)
      .field("firmware_update_required", firmware_update_required)
      .field("usb_root_hub", usb_root_hub)
      .field("kysensor_info", kysensor_info)
      .field("godirect_modes", godirect_modes);
}

void DeviceInfo::write_members(ObjectWriter& w) const {
  w.string("device_instance_id", device_instance_id);
  w.string("serial_number", serial_number);
  w.string("device_name", device_name);
  w.integer("device_number", device_number);
  w.boolean("sampling", sampling);
  w.optional_integer("sample_period_us", sample_period_us);
  w.optional_string("error", error);
  w.boolean("firmware_updating", firmware_updating);
  w.boolean("firmware_update_required", firmware_update_required);
  w.optional_integer("usb_root_hub", usb_root_hub);
  // The key is written inside the condition, so an absent record leaves neither key nor value.
  // With both records absent, "usb_root_hub" is the last member.
  if (kysensor_info) kysensor_info->write_json(w.key("kysensor_info"));
  // Passing false keeps the type out, since the key already tells which record this is. The nested
  // object carries its own device_instance_id, serial_number and device_name, written from its own
  // fields and not checked against those above.
  if (godirect_modes) godirect_modes->serialize(w.key("godirect_modes"), false);
}

void DeviceInfo::write_json(std::string& out) const { write_object(out, *this); }

// ---------------------------------------------------------------- status and samples

void TAVoStatus::fmt_debug(std::string& out) const {
  DebugRecord(out, "TAVoStatus")
      .field("tavo_version", tavo_version)
      .field("commands_received", commands_received)
      .field("events_transmitted", events_transmitted)
      .field("sample_bytes_sent", sample_bytes_sent)
      .field("clients_connected", clients_connected)
      .field("tavo_uptime_seconds", tavo_uptime_seconds)
      .field("devices_connected", devices_connected)
      .field("device_disconnects", device_disconnects)
      .field("device_restarts", device_restarts);
}

// Writes the counters as they stand at the time of the call, so any that need refreshing must be
// updated before it.
void TAVoStatus::write_members(ObjectWriter& w) const {
  w.string("tavo_version", tavo_version);
  w.integer("commands_received", commands_received);
  w.integer("events_transmitted", events_transmitted);
  // A 64-bit count, written as a plain JSON number. Clients that parse numbers as doubles lose
  // exactness above 2^53.
  w.integer("sample_bytes_sent", sample_bytes_sent);
  w.integer("clients_connected", clients_connected);
  w.integer("tavo_uptime_seconds", tavo_uptime_seconds);
  w.integer("devices_connected", devices_connected);
  w.integer("device_disconnects", device_disconnects);
  w.integer("device_restarts", device_restarts);
}

void TAVoStatus::write_json(std::string& out) const { write_object(out, *this); }

void TimeOffset::fmt_debug(std::string& out) const {
  DebugRecord(out, "TimeOffset")
      .field("sensor_id", sensor_id)
      .field("offset_us", offset_us)
      .field("samples_n", samples_n)
      .field("pad_samples_n", pad_samples_n);
}

// Here sensor_id is text, unlike the numeric sensor_id of GDSensor. The offset is unsigned and in
// microseconds, so 1.5 ms is written as 1500 and a negative offset cannot be expressed.
void TimeOffset::write_members(ObjectWriter& w) const {
  w.string("sensor_id", sensor_id);
  w.integer("offset_us", offset_us);
  w.integer("samples_n", samples_n);
  w.integer("pad_samples_n", pad_samples_n);
}

void TimeOffset::write_json(std::string& out) const { write_object(out, *this); }

void Samples::fmt_debug(std::string& out) const {
  DebugRecord(out, "Samples").field("channel", channel).field("values", values);
}

void Samples::write_members(ObjectWriter& w) const {
  w.integer("channel", channel);
  // Bytes come out as numbers, not as text: the bytes 1 and 255 are written as 1 and 255.
  json::append_bytes(w.key("values"), values);
}

void Samples::write_json(std::string& out) const { write_object(out, *this); }

void I16Samples::fmt_debug(std::string& out) const {
  DebugRecord(out, "I16Samples").field("channel", channel).field("bytes", bytes);
}

void I16Samples::write_members(ObjectWriter& w) const {
  w.integer("channel", channel);
  // The bytes are not paired into 16-bit samples, so a payload of four bytes gives four numbers.
  // The key is "bytes", where Samples uses "values".
  json::append_bytes(w.key("bytes"), bytes);
}

void I16Samples::write_json(std::string& out) const { write_object(out, *this); }

}  // namespace tavo::protocol
