/*
 * Turns the raw bytes of a reply into typed records, and those records into the texts and the
 * sensor record used elsewhere. A reply first goes through reply_record, which drops the leading
 * bytes; a decoder then reads the rest through one LeReader, so the order of its read statements
 * is the wire format. Reads are not checked one by one: finish asks the reader once, at the end,
 * whether they all succeeded. The decoded structs keep text fields as plain byte arrays, which
 * fixed_text converts on request. to_gd_sensor combines those conversions with the period cap, and
 * device_names works separately on an already converted name.
 */
#include "sensors/godirect/protocol/records.h"

#include <algorithm>

#include "sensors/godirect/protocol/constants.h"
#include "sensors/godirect/protocol/le_reader.h"
#include "util/cstr_to_string.h"
#include "util/debug_text.h"
#include "util/utf8.h"

namespace tavo::sensors::godirect::wire {

namespace {

// Must come after the last read, because it looks at the reader's state just once. After a failed
// read the partly filled record is dropped and the caller gets the reader's error text instead.
template <typename Record>
std::expected<Record, std::string> finish(const LeReader& reader, Record record) {
  if (!reader.ok()) return std::unexpected(*reader.error());
  return record;
}

// Covers the Unicode white-space code points rather than the ASCII ones alone, and does not depend
// on the locale. U+00A0 is included, so a no-break space also ends a word in device_names.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length in bytes of the white-space code point at the start of `text`, 0 when there is none.
std::size_t white_space_at(std::string_view text) {
  // Bytes that do not decode give 0 as well, so device_names treats them as part of a word and not
  // as a separator.
  const auto cp = util::utf8::decode(text);
  return cp && is_white_space(cp->value) ? cp->length : 0;
}

// Undecodable input counts as one byte long. A result of 0 here would keep the word scan in
// device_names on the same byte forever.
std::size_t code_point_length(std::string_view text) {
  const auto cp = util::utf8::decode(text);
  return cp ? cp->length : 1;
}

}  // namespace

// Prints the fields in the order decode_status_info reads them, which makes a dump easy to compare
// with the bytes.
void StatusInfo::fmt_debug(std::string& out) const {
  util::DebugRecord(out, "StatusInfo")
      .field("status", status)
      .field("spare", spare)
      .field("major_version_primary_cpu", major_version_primary_cpu)
      .field("minor_version_primary_cpu", minor_version_primary_cpu)
      .field("build_num_primary_cpu", build_num_primary_cpu)
      .field("major_version_secondary_cpu", major_version_secondary_cpu)
      .field("minor_version_secondary_cpu", minor_version_secondary_cpu)
      .field("build_num_secondary_cpu", build_num_secondary_cpu)
      .field("battery_level_percent", battery_level_percent)
      .field("charger_state", charger_state);
}

// Keeps wire order too, hence the processor version between month and day and the address bytes
// from addr5 down to addr0.
void GDDeviceInfoData::fmt_debug(std::string& out) const {
  util::DebugRecord(out, "GDDeviceInfoData")
      .field("order_code", order_code)
      .field("serial_number", serial_number)
      .field("device_name", device_name)
      .field("manufacturer_id", manufacturer_id)
      .field("manufactured_year", manufactured_year)
      .field("manufactured_month", manufactured_month)
      .field("major_version_primary_cpu", major_version_primary_cpu)
      .field("manufactured_day", manufactured_day)
      .field("minor_version_primary_cpu", minor_version_primary_cpu)
      .field("build_num_primary_cpu", build_num_primary_cpu)
      .field("major_version_secondary_cpu", major_version_secondary_cpu)
      .field("minor_version_secondary_cpu", minor_version_secondary_cpu)
      .field("build_num_secondary_cpu", build_num_secondary_cpu)
      .field("addr5", addr5)
      .field("addr4", addr4)
      .field("addr3", addr3)
      .field("addr2", addr2)
      .field("addr1", addr1)
      .field("addr0", addr0)
      .field("nvmem_size", nvmem_size)
      .field("device_description", device_description);
}

void SensorInfo::fmt_debug(std::string& out) const {
  util::DebugRecord(out, "SensorInfo")
      .field("sensor_number", sensor_number)
      .field("spare", spare)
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

std::span<const std::uint8_t> reply_record(std::span<const std::uint8_t> reply) {
  // The guard is needed because subspan with an offset beyond the end is undefined. A reply of
  // exactly the offset's length also gives an empty record, on which the decoders fail. The result
  // is a view, so the reply's bytes must outlive it.
  if (reply.size() <= kReplyRecordOffset) return {};
  return reply.subspan(kReplyRecordOffset);
}

// Reads 12 bytes, so with the 6 bytes in front the shortest reply that decodes has 18.
std::expected<StatusInfo, std::string> decode_status_info(std::span<const std::uint8_t> record) {
  LeReader r(record);
  StatusInfo s;
  s.status = r.u8();
  s.spare = r.u8();
  s.major_version_primary_cpu = r.u8();
  s.minor_version_primary_cpu = r.u8();
  s.build_num_primary_cpu = r.u16();
  s.major_version_secondary_cpu = r.u8();
  s.minor_version_secondary_cpu = r.u8();
  s.build_num_secondary_cpu = r.u16();
  s.battery_level_percent = r.u8();
  s.charger_state = r.u8();
  return finish(r, s);
}

// Reads 152 bytes: 64 of text, 24 of numbers, then 64 of description. Adding, removing or resizing
// a read shifts every later field without raising an error as long as enough bytes remain.
std::expected<GDDeviceInfoData, std::string> decode_device_info(
    std::span<const std::uint8_t> record) {
  LeReader r(record);
  GDDeviceInfoData d;
  d.order_code = r.bytes<16>();
  d.serial_number = r.bytes<16>();
  d.device_name = r.bytes<32>();
  d.manufacturer_id = r.u16();
  d.manufactured_year = r.u16();
  d.manufactured_month = r.u8();
  // Month, version and day are one byte each, so putting these reads into a tidier order would
  // still decode, but with day and version exchanged.
  d.major_version_primary_cpu = r.u8();
  d.manufactured_day = r.u8();
  d.minor_version_primary_cpu = r.u8();
  d.build_num_primary_cpu = r.u16();
  d.major_version_secondary_cpu = r.u8();
  d.minor_version_secondary_cpu = r.u8();
  d.build_num_secondary_cpu = r.u16();
  // The address bytes arrive with the highest index first: addr5 at record offset 78, addr0 at 83.
  d.addr5 = r.u8();
  d.addr4 = r.u8();
  d.addr3 = r.u8();
  d.addr2 = r.u8();
  d.addr1 = r.u8();
  d.addr0 = r.u8();
  d.nvmem_size = r.u32();
  d.device_description = r.bytes<64>();
  return finish(r, d);
}

// Reads 148 bytes. The field widths are not aligned (sensor_id starts at offset 2), so the struct
// cannot simply be copied over the record.
std::expected<SensorInfo, std::string> decode_sensor_info(std::span<const std::uint8_t> record) {
  LeReader r(record);
  SensorInfo s;
  s.sensor_number = r.u8();
  s.spare = r.u8();
  s.sensor_id = r.u32();
  s.numeric_meas_type = r.u8();
  s.sampling_mode = r.u8();
  s.sensor_description = r.bytes<60>();
  s.sensor_unit = r.bytes<32>();
  s.measurement_uncertainty = r.f64();
  s.min_measurement = r.f64();
  s.max_measurement = r.f64();
  s.min_measurement_period = r.u32();
  // This period takes 8 bytes, offsets 128 to 135, while the other three take 4. Reading it as 32
  // bits would misplace the three fields after it.
  s.max_measurement_period = r.u64();
  s.typ_measurement_period = r.u32();
  s.measurement_period_granularity = r.u32();
  s.mutual_exclusion_mask = r.u32();
  return finish(r, s);
}

namespace fixed_text {

std::string device_name(const GDDeviceInfoData& info) {
  // The view spans all 32 bytes of the field, so a name that fills it completely needs no
  // terminator.
  const std::string text = util::utf8::make_valid(std::string_view(
      reinterpret_cast<const char*>(info.device_name.data()), info.device_name.size()));
  // Trimming from both ends keeps a NUL inside the name, unlike a C string, which would stop
  // there. For the bytes 0, 0, A, 0, B and zeros after them, first is 2 and last is 4, giving the
  // three characters A, NUL, B. A field of NULs alone ends in the empty string.
  const auto first = text.find_first_not_of('\0');
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of('\0');
  return text.substr(first, last - first + 1);
}

std::string sensor_description(const SensorInfo& info) {
  return util::cstr_to_string(std::span<const std::uint8_t>(info.sensor_description))
      .value_or("(none)");
}

std::string sensor_unit(const SensorInfo& info) {
  return util::cstr_to_string(std::span<const std::uint8_t>(info.sensor_unit))
      .value_or("(unknown)");
}

}  // namespace fixed_text

// Finds the first word in two scans: pos skips leading white space, then end runs to the next
// white space or the end of the text. For " GDX-RB 0K1", pos is 1 and end is 7, so the product
// name is "GDX-RB".
std::optional<DeviceNames> device_names(std::string_view device_name) {
  std::size_t pos = 0;
  while (pos < device_name.size()) {
    const std::size_t space = white_space_at(device_name.substr(pos));
    if (space == 0) break;
    pos += space;
  }
  // Reached with an empty name as well, so past this point the word has at least one byte.
  if (pos == device_name.size()) return std::nullopt;
  std::size_t end = pos;
  // Moves by whole code points, so white space is tested where a character begins and a multi-byte
  // character is never cut.
  while (end < device_name.size() && white_space_at(device_name.substr(end)) == 0)
    end += code_point_length(device_name.substr(end));

  DeviceNames names;
  names.product_name = std::string(device_name.substr(pos, end - pos));
  names.serial_text = std::string(device_name);
  // Works on the full name and not on the word, so leading and doubled blanks each give a dash: "
  // GDX-RB 0K1" becomes "-GDX-RB-0K1". Tabs and other white space stay as they are.
  std::replace(names.serial_text.begin(), names.serial_text.end(), ' ', '-');
  return names;
}

// The limit is 300,000,000 microseconds, or five minutes; 4,000,000,000 comes back as 300,000,000
// and 299,999,999 unchanged.
std::uint64_t cap_max_period(std::uint64_t period_us) {
  return std::min(period_us, kMaxMeasurementPeriodCapUs);
}

// Copies the numbers as decoded, except for the sensor number's type and the maximum period. The
// spare byte is not carried over. The text conversions may write log lines.
protocol::GDSensor to_gd_sensor(const SensorInfo& info) {
  protocol::GDSensor s;
  s.sensor_number = static_cast<std::int8_t>(info.sensor_number);
  s.sensor_id = info.sensor_id;
  s.numeric_meas_type = info.numeric_meas_type;
  s.sampling_mode = info.sampling_mode;
  s.sensor_description = fixed_text::sensor_description(info);
  s.sensor_unit = fixed_text::sensor_unit(info);
  s.measurement_uncertainty = info.measurement_uncertainty;
  s.min_measurement = info.min_measurement;
  s.max_measurement = info.max_measurement;
  s.min_measurement_period = info.min_measurement_period;
  // Capping happens here and not in decode_sensor_info, so SensorInfo still holds the value the
  // device sent.
  s.max_measurement_period = cap_max_period(info.max_measurement_period);
  s.typ_measurement_period = info.typ_measurement_period;
  s.measurement_period_granularity = info.measurement_period_granularity;
  s.mutual_exclusion_mask = info.mutual_exclusion_mask;
  return s;
}

}  // namespace tavo::sensors::godirect::wire
