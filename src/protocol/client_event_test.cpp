/*
 * Pins the exact JSON and debug texts of client events. Each JSON case pairs a built event with
 * its full expected string, and one parameterised test compares the two byte for byte. Small
 * builder functions supply the sample records, and string constants beside them hold the matching
 * JSON, so a value changed in a builder must be changed in its constant as well. A second
 * parameterised test checks the writer of floating point numbers by itself, and two plain tests
 * compare debug texts written out in place, some of them built from the same records.
 */
#include "protocol/client_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

namespace tavo::protocol {
namespace {

// One JSON case. The comparison uses `event` and `json`; `name` only identifies the case when
// GoogleTest prints it.
struct Golden {
  std::string name;
  ClientEvent event;
  std::string json;
  // GoogleTest finds this function by argument-dependent lookup when it prints a parameter.
  // Without it a failing case would be shown as a dump of the object's raw bytes.
  friend void PrintTo(const Golden& g, std::ostream* os) { *os << g.name; }
};

class ClientEventJson : public ::testing::TestWithParam<Golden> {};

TEST_P(ClientEventJson, WritesTheExactBytes) {
  const auto& g = GetParam();
  // Whole strings are compared rather than parsed values, so members in another order, a 2 in
  // place of 2.0 or an added space fail the test even where a JSON parser would see equal data.
  EXPECT_EQ(g.event.to_json(), g.json);
}

// A sensor whose numbers sit where a wrong conversion would show. For instance 4000000000 is above
// the signed 32-bit maximum of 2147483647, so passing it through an int would turn it negative.
// The fields set here line up with kSensorJson one by one.
GDSensor sensor() {
  GDSensor s;
  s.sensor_number = -1;
  s.sensor_id = 4000000000u;
  s.numeric_meas_type = 2;
  s.sampling_mode = 3;
  s.sensor_description = "Force";
  s.sensor_unit = "N";
  // JSON has no form for NaN, so kSensorJson expects null here, and null again for the infinite
  // max_measurement.
  s.measurement_uncertainty = std::numeric_limits<double>::quiet_NaN();
  // A whole number stored as a double: the expected text is -50.0, which keeps it recognisable as
  // floating point, while the integer fields are expected without a point.
  s.min_measurement = -50;
  s.max_measurement = std::numeric_limits<double>::infinity();
  s.min_measurement_period = 1000;
  // The largest unsigned 64-bit value. A double cannot hold it and would round it up to
  // 18446744073709551616, so the expected digits prove that it is written as an integer.
  s.max_measurement_period = 18446744073709551615ull;
  s.typ_measurement_period = 100000;
  s.measurement_period_granularity = 1;
  s.mutual_exclusion_mask = 0;
  return s;
}

// Must stay defined above kModesMembers, which copies this text while the constants are being
// initialised; within one source file that happens in order of definition.
const std::string kSensorJson =
    R"({"sensor_number":-1,"sensor_id":4000000000,"numeric_meas_type":2,"sampling_mode":3,)"
    R"("sensor_description":"Force","sensor_unit":"N","measurement_uncertainty":null,)"
    R"("min_measurement":-50.0,"max_measurement":null,"min_measurement_period":1000,)"
    R"("max_measurement_period":18446744073709551615,"typ_measurement_period":100000,)"
    R"("measurement_period_granularity":1,"mutual_exclusion_mask":0})";

// The values are given by position, so they depend on the declared order of the fields. In the one
// mode, `true, false` are current and default, in that order.
GoDirectModesInfo modes() {
  return {"HID#1", "GD123", "GDX-FOR", {GDMode{"Force", true, false, {sensor()}}}, false, "e"};
}

// The members stand without their enclosing braces because two cases use them in different places:
// after "type" in a GoDirectModesInfo event, and inside the "godirect_modes" object of a device.
const std::string kModesMembers =
    R"("device_instance_id":"HID#1","serial_number":"GD123","device_name":"GDX-FOR",)"
    R"("modes":[{"mode_name":"Force","current":true,"default":false,"sensors":[)" +
    kSensorJson + R"(]}],"sampling":false,"error":"e")";

// The base for the other device builders. It leaves the optional fields unset, so each builder
// adds just the part its case is about and can share kPlainDeviceMembers where the rest is
// unchanged.
DeviceInfo plain_device() {
  DeviceInfo d;
  // The C++ escapes make single backslashes in the value. The raw string in kPlainDeviceMembers
  // shows two for each, which is the JSON escape of one.
  d.device_instance_id = "USB\\VID_1&PID_2\\3";
  d.serial_number = "S1";
  d.device_name = "Ky";
  d.device_number = 2;
  return d;
}

// Unset optionals are treated in two ways. The period, the error and the USB hub are expected as
// null, but an unset kysensor_info or godirect_modes is expected to be left out, which is why the
// DeviceInfoPlain case closes its braces right after this text.
const std::string kPlainDeviceMembers =
    R"("device_instance_id":"USB\\VID_1&PID_2\\3","serial_number":"S1","device_name":"Ky",)"
    R"("device_number":2,"sampling":false,"sample_period_us":null,"error":null,)"
    R"("firmware_updating":false,"firmware_update_required":false,"usb_root_hub":null)";

// Sets every optional that plain_device leaves empty except godirect_modes, so the expected text
// has to end with kysensor_info. The changed values also mean that kPlainDeviceMembers cannot be
// reused for it.
DeviceInfo ky_device() {
  DeviceInfo d = plain_device();
  d.sampling = true;
  d.sample_period_us = 1000;
  d.error = "bad";
  d.firmware_updating = true;
  d.firmware_update_required = true;
  d.usb_root_hub = 255;
  KySensorInfo ky;
  ky.firmware_version = {1, 2, 3, 4, 5, "2024-01-02T03:04:05"};
  // An unset pack_time inside a version is expected as null and not dropped, in contrast to
  // kysensor_info itself.
  ky.bootloader_version = {0, 0, 0, 0, 0, std::nullopt};
  ky.hardware_variant = 7;
  DeviceStaticInfo info;
  info.offset_time = 12;
  // The first channel has each optional filled and the second has none, so both forms of
  // gain_list, gain_id, label and flags appear in one text. The channel count 2 is entered by hand
  // and has to agree with the expected JSON.
  info.out_analog_status = AnalogOutStatus{
      2,
      {AnalogOutChannelStatus{0, "1,2", -3, "out", 65535},
       AnalogOutChannelStatus{1, std::nullopt, std::nullopt, std::nullopt, std::nullopt}}};
  // The interval list is left unset between two values that are set, so a null is expected in the
  // middle of the object. The second channel does the same for is_enabled.
  info.out_analog_sampler_status = AnalogOutSamplerStatus{
      100, std::nullopt, 4096, {AnalogOutSamplerChannelStatus{0, true}, {1, std::nullopt}}};
  // Assignment copies, so `info` must be complete before this line and `ky` before the next one. A
  // field set on either of them later would not reach the returned device.
  ky.device_static_info = info;
  d.kysensor_info = ky;
  return d;
}

// A complete event, outer "Ok" included, unlike the member constants above. The five braces after
// the last "]" close the sampler status, the static info, the kysensor_info, the "Ok" object and
// the event.
const std::string kKyDeviceJson =
    R"({"Ok":{"type":"DeviceInfo","device_instance_id":"USB\\VID_1&PID_2\\3",)"
    R"("serial_number":"S1","device_name":"Ky","device_number":2,"sampling":true,)"
    R"("sample_period_us":1000,"error":"bad","firmware_updating":true,)"
    R"("firmware_update_required":true,"usb_root_hub":255,"kysensor_info":{)"
    R"("firmware_version":{"maj":1,"min":2,"release":3,"stage":4,"build":5,)"
    R"("pack_time":"2024-01-02T03:04:05"},"bootloader_version":{"maj":0,"min":0,"release":0,)"
    R"("stage":0,"build":0,"pack_time":null},"hardware_variant":7,"device_static_info":{)"
    R"("offset_time":12,"out_analog_status":{"num_channels":2,"channels":[{"channel":0,)"
    R"("gain_list":"1,2","gain_id":-3,"label":"out","flags":65535},{"channel":1,)"
    R"("gain_list":null,"gain_id":null,"label":null,"flags":null}]},)"
    R"("out_analog_sampler_status":{"sampler_interval":100,"sampler_interval_list":null,)"
    R"("sampler_buffer_size":4096,"channels":[{"channel":0,"is_enabled":true},)"
    R"({"channel":1,"is_enabled":null}]}}}}})";

DeviceInfo ky_device_without_static_info() {
  DeviceInfo d = plain_device();
  // The empty braces give a default bootloader version, expected as kZeroVersion, and the final
  // nullopt is expected as "device_static_info":null.
  d.kysensor_info = KySensorInfo{{1, 0, 0, 4, 0, std::nullopt}, {}, 0, std::nullopt};
  return d;
}

DeviceInfo ky_device_with_empty_static_info() {
  DeviceInfo d = plain_device();
  // Here the static info is present but holds nothing. The expected text is an object with three
  // null members, so the writer has to tell this apart from the missing static info of the builder
  // above.
  d.kysensor_info = KySensorInfo{{}, {}, 0, DeviceStaticInfo{}};
  return d;
}

DeviceInfo godirect_device() {
  DeviceInfo d = plain_device();
  // kysensor_info stays unset, so godirect_modes is expected directly after the plain members with
  // no null in between.
  d.godirect_modes = modes();
  return d;
}

// The text of a default version: zeros and a null pack_time. The cases splice it in wherever a
// builder passes empty braces for a version.
const std::string kZeroVersion =
    R"({"maj":0,"min":0,"release":0,"stage":0,"build":0,"pack_time":null})";

INSTANTIATE_TEST_SUITE_P(
    Events, ClientEventJson,
    ::testing::Values(
        Golden{"DevicesInfoEmpty", ClientEvent::ok(OkEvent::DevicesInfo{}),
               R"({"Ok":{"type":"DevicesInfo","device_instance_id":[]}})"},
        Golden{"DevicesInfo", ClientEvent::ok(OkEvent::DevicesInfo{{"a", "b\\c"}}),
               R"({"Ok":{"type":"DevicesInfo","device_instance_id":["a","b\\c"]}})"},
        Golden{"DeviceInfoPlain", ClientEvent::ok(plain_device()),
               R"({"Ok":{"type":"DeviceInfo",)" + kPlainDeviceMembers + "}}"},
        Golden{"DeviceInfoKy", ClientEvent::ok(ky_device()), kKyDeviceJson},
        Golden{"DeviceInfoKyWithoutStaticInfo", ClientEvent::ok(ky_device_without_static_info()),
               R"({"Ok":{"type":"DeviceInfo",)" + kPlainDeviceMembers +
                   R"(,"kysensor_info":{"firmware_version":{"maj":1,"min":0,"release":0,)"
                   R"("stage":4,"build":0,"pack_time":null},"bootloader_version":)" +
                   kZeroVersion + R"(,"hardware_variant":0,"device_static_info":null}}})"},
        Golden{"DeviceInfoKyEmptyStaticInfo", ClientEvent::ok(ky_device_with_empty_static_info()),
               R"({"Ok":{"type":"DeviceInfo",)" + kPlainDeviceMembers +
                   R"(,"kysensor_info":{"firmware_version":)" + kZeroVersion +
                   R"(,"bootloader_version":)" + kZeroVersion +
                   R"(,"hardware_variant":0,"device_static_info":{"offset_time":null,)"
                   R"("out_analog_status":null,"out_analog_sampler_status":null}}}})"},
        Golden{"DeviceInfoGoDirect", ClientEvent::ok(godirect_device()),
               R"({"Ok":{"type":"DeviceInfo",)" + kPlainDeviceMembers + R"(,"godirect_modes":{)" +
                   kModesMembers + "}}}"},
        Golden{"TAVoStatus",
               ClientEvent::ok(TAVoStatus{"1.3.0", 1, 2, 18446744073709551615ull, 3, 4, 5, 6, 7}),
               R"({"Ok":{"type":"TAVoStatus","tavo_version":"1.3.0","commands_received":1,)"
               R"("events_transmitted":2,"sample_bytes_sent":18446744073709551615,)"
               R"("clients_connected":3,"tavo_uptime_seconds":4,"devices_connected":5,)"
               R"("device_disconnects":6,"device_restarts":7}})"},
        Golden{"TavoVersion", ClientEvent::ok(OkEvent::TavoVersion{"1.3.0"}),
               R"({"Ok":{"type":"TavoVersion","version":"1.3.0"}})"},
        Golden{"TimeSeriesData",
               ClientEvent::ok(OkEvent::TimeSeriesData{
                   "S1", "Ky", {Samples{-128, {'1', '2'}}, Samples{3, {}}}}),
               R"({"Ok":{"type":"TimeSeriesData","serial_number":"S1","device_name":"Ky",)"
               R"("samples":[{"channel":-128,"values":[49,50]},{"channel":3,"values":[]}]}})"},
        Golden{"BinTimeSeriesData",
               ClientEvent::ok(OkEvent::BinTimeSeriesData{"S1", "Ky", {I16Samples{1, {0, 255}}}}),
               R"({"Ok":{"type":"BinTimeSeriesData","serial_number":"S1","device_name":"Ky",)"
               R"("samples":[{"channel":1,"bytes":[0,255]}]}})"},
        Golden{"StartTimeOffsets",
               ClientEvent::ok(OkEvent::StartTimeOffsets{{TimeOffset{"S1", 1, 2, 3}}}),
               R"({"Ok":{"type":"StartTimeOffsets","offsets":[{"sensor_id":"S1","offset_us":1,)"
               R"("samples_n":2,"pad_samples_n":3}]}})"},
        Golden{"Log",
               ClientEvent::log("2026-01-02 03:04:05.678 +00:00", "INFO", "src/main.cpp", "12",
                                "say \"hi\"\n"),
               R"({"Ok":{"type":"Log","timestamp":"2026-01-02 03:04:05.678 +00:00",)"
               R"("level":"INFO","file":"src/main.cpp","line":"12","message":"say \"hi\"\n"}})"},
        Golden{"DriverStatus", ClientEvent::ok(OkEvent::DriverStatus{DriverStatus::Installed, 11}),
               R"({"Ok":{"type":"DriverStatus","dravon_driver":{"type":"Installed"},)"
               R"("windows_version":11}})"},
        Golden{"DriverStatusNotRequired",
               ClientEvent::ok(OkEvent::DriverStatus{DriverStatus::NotRequired, 0}),
               R"({"Ok":{"type":"DriverStatus","dravon_driver":{"type":"NotRequired"},)"
               R"("windows_version":0}})"},
        Golden{"FillAnalogOutSamples",
               ClientEvent::ok(OkEvent::FillAnalogOutSamples{"S1", 255, 4294967295u}),
               R"({"Ok":{"type":"FillAnalogOutSamples","serial_number":"S1","channel":255,)"
               R"("num_samples":4294967295}})"},
        Golden{"GoDirectModesInfo", ClientEvent::ok(modes()),
               R"({"Ok":{"type":"GoDirectModesInfo",)" + kModesMembers + "}}"},
        Golden{"GoDirectModesInfoNoError",
               ClientEvent::ok(GoDirectModesInfo{"i", "s", "n", {}, true, std::nullopt}),
               R"({"Ok":{"type":"GoDirectModesInfo","device_instance_id":"i",)"
               R"("serial_number":"s","device_name":"n","modes":[],"sampling":true,)"
               R"("error":null}})"},
        Golden{"HidError", ClientEvent::error(ErrorEvent::HidError{"s", "e"}),
               R"({"Error":{"HidError":{"sensor_id":"s","error":"e"}}})"},
        Golden{"LibusbError", ClientEvent::error(ErrorEvent::LibusbError{"s", "e"}),
               R"({"Error":{"LibusbError":{"sensor_id":"s","error":"e"}}})"},
        Golden{"BleError", ClientEvent::error(ErrorEvent::BleError{"s", "e"}),
               R"({"Error":{"BleError":{"sensor_id":"s","error":"e"}}})"},
        Golden{"Error", ClientEvent::error(ErrorEvent::Error{"e"}), R"({"Error":{"Error":"e"}})"},
        // Texts: escapes, control characters, non-ASCII kept, ill-formed UTF-8 repaired.
        Golden{"Escapes", ClientEvent::ok(OkEvent::TavoVersion{"\"\\/\b\f\n\r\t\x01\x1f\x7f"}),
               "{\"Ok\":{\"type\":\"TavoVersion\",\"version\":\"\\\"\\\\/\\b\\f\\n\\r\\t"
               "\\u0001\\u001f\x7f\"}}"},
        Golden{"NonAscii", ClientEvent::ok(OkEvent::TavoVersion{"\xC3\xA9\xF0\x9F\x98\x80"}),
               "{\"Ok\":{\"type\":\"TavoVersion\",\"version\":\"\xC3\xA9\xF0\x9F\x98\x80\"}}"},
        Golden{"InvalidUtf8",
               ClientEvent::ok(OkEvent::TavoVersion{"a\xFF"
                                                    "b\xE2\x82"
                                                    "c\xED\xA0\x80"
                                                    "d\xC3"}),
               "{\"Ok\":{\"type\":\"TavoVersion\",\"version\":\"a\xEF\xBF\xBD"
               "b\xEF\xBF\xBD"
               "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
               "d\xEF\xBF\xBD\"}}"}));

struct FloatCase {
  double value;
  std::string json;
};

class JsonFloats : public ::testing::TestWithParam<FloatCase> {};

// append_double adds to the end of the string it is given, so starting from an empty one leaves
// nothing but the number to compare.
TEST_P(JsonFloats, ShortestFormWithThePointOrExponent) {
  std::string out;
  json::append_double(out, GetParam().value);
  EXPECT_EQ(out, GetParam().json);
}

// The pairs sit on both sides of the switch to exponent form: 1e-5 is written as 0.00001 but
// 9.99e-6 keeps its exponent, and 9999999999999998.0 is written out while 1e16 is not. The sign of
// -0.0 is kept. 5e-324 and 1.7976931348623157e308 are the smallest and largest positive doubles,
// and the values JSON cannot express become null.
INSTANTIATE_TEST_SUITE_P(
    Values, JsonFloats,
    ::testing::Values(FloatCase{0.0, "0.0"}, FloatCase{-0.0, "-0.0"}, FloatCase{2.0, "2.0"},
                      FloatCase{0.25, "0.25"}, FloatCase{-1.5, "-1.5"}, FloatCase{0.1, "0.1"},
                      FloatCase{1e-5, "0.00001"}, FloatCase{1.5e-5, "0.000015"},
                      FloatCase{9.99e-6, "9.99e-6"}, FloatCase{1.5e-7, "1.5e-7"},
                      FloatCase{1e16, "1e16"}, FloatCase{9999999999999998.0, "9999999999999998.0"},
                      FloatCase{1.2345e20, "1.2345e20"}, FloatCase{123456.789, "123456.789"},
                      FloatCase{5e-324, "5e-324"},
                      FloatCase{1.7976931348623157e308, "1.7976931348623157e308"},
                      FloatCase{std::nan(""), "null"},
                      FloatCase{-std::numeric_limits<double>::infinity(), "null"}));

// Payloads that are records of their own, such as TAVoStatus, DeviceInfo and GoDirectModesInfo,
// are expected with the name twice, once for the event and once for the record. The others, such
// as DevicesInfo, show it once.
TEST(ClientEventText, DebugTexts) {
  EXPECT_EQ(util::debug_text(ClientEvent::ok(OkEvent::TavoVersion{"1.3.0"})),
            "Ok(TavoVersion { version: \"1.3.0\" })");
  EXPECT_EQ(util::debug_text(ClientEvent::ok(OkEvent::DevicesInfo{{"a"}})),
            "Ok(DevicesInfo { device_instance_id: [\"a\"] })");
  // The driver state is a bare name in debug text, whereas the JSON cases expect it wrapped in an
  // object with a "type" member.
  EXPECT_EQ(util::debug_text(ClientEvent::ok(OkEvent::DriverStatus{DriverStatus::NotChecked, 0})),
            "Ok(DriverStatus { dravon_driver: NotChecked, windows_version: 0 })");
  // Each counter has a different value, so two fields printed in each other's place would change
  // the text.
  EXPECT_EQ(util::debug_text(ClientEvent::ok(TAVoStatus{"v", 1, 2, 3, 4, 5, 6, 7, 8})),
            "Ok(TAVoStatus(TAVoStatus { tavo_version: \"v\", commands_received: 1, "
            "events_transmitted: 2, sample_bytes_sent: 3, clients_connected: 4, "
            "tavo_uptime_seconds: 5, devices_connected: 6, device_disconnects: 7, "
            "device_restarts: 8 }))");
  // Debug text shows every unset optional as None, including kysensor_info and godirect_modes,
  // which the JSON leaves out.
  EXPECT_EQ(util::debug_text(ClientEvent::ok(plain_device())),
            "Ok(DeviceInfo(DeviceInfo { device_instance_id: \"USB\\\\VID_1&PID_2\\\\3\", "
            "serial_number: \"S1\", device_name: \"Ky\", device_number: 2, sampling: false, "
            "sample_period_us: None, error: None, firmware_updating: false, "
            "firmware_update_required: false, usb_root_hub: None, kysensor_info: None, "
            "godirect_modes: None }))");
  EXPECT_EQ(util::debug_text(
                ClientEvent::ok(OkEvent::TimeSeriesData{"S", "D", {Samples{1, {'1', '2'}}}})),
            "Ok(TimeSeriesData { serial_number: \"S\", device_name: \"D\", samples: "
            "[Samples { channel: 1, values: [49, 50] }] })");
  EXPECT_EQ(util::debug_text(ClientEvent::ok(OkEvent::BinTimeSeriesData{"S", "D", {{2, {7}}}})),
            "Ok(BinTimeSeriesData { serial_number: \"S\", device_name: \"D\", samples: "
            "[I16Samples { channel: 2, bytes: [7] }] })");
  // From the outside in, the braces are the event, its list of offsets and one TimeOffset.
  EXPECT_EQ(util::debug_text(ClientEvent::ok(OkEvent::StartTimeOffsets{{{"S", 1, 2, 3}}})),
            "Ok(StartTimeOffsets { offsets: [TimeOffset { sensor_id: \"S\", offset_us: 1, "
            "samples_n: 2, pad_samples_n: 3 }] })");
  EXPECT_EQ(util::debug_text(ClientEvent::log("t", "WARN", "f", "1", "m")),
            "Ok(Log { timestamp: \"t\", level: \"WARN\", file: \"f\", line: \"1\", message: "
            "\"m\" })");
  EXPECT_EQ(util::debug_text(ClientEvent::ok(OkEvent::FillAnalogOutSamples{"S", 1, 2})),
            "Ok(FillAnalogOutSamples { serial_number: \"S\", channel: 1, num_samples: 2 })");
  EXPECT_EQ(util::debug_text(ClientEvent::ok(GoDirectModesInfo{"i", "s", "n", {}, true, "x"})),
            "Ok(GoDirectModesInfo(GoDirectModesInfo { device_instance_id: \"i\", serial_number: "
            "\"s\", device_name: \"n\", modes: [], sampling: true, error: Some(\"x\") }))");
  EXPECT_EQ(util::debug_text(ClientEvent::error(ErrorEvent::HidError{"s", "e"})),
            "Error(HidError { sensor_id: \"s\", error: \"e\" })");
  // This error holds a single text without a member name, so it is expected in parentheses, not as
  // a named field in braces.
  EXPECT_EQ(util::debug_text(ClientEvent::error(ErrorEvent::Error{"e"})), "Error(Error(\"e\"))");
}

// Prints records without an event around them, which reaches nested optionals that the event texts
// above show only as None or not at all.
TEST(ClientEventText, RecordDebugTexts) {
  EXPECT_EQ(util::debug_text(FWVersion{1, 2, 3, 4, 5, "p"}),
            "FWVersion { maj: 1, min: 2, release: 3, stage: 4, build: 5, pack_time: Some(\"p\") "
            "}");
  EXPECT_EQ(util::debug_text(KySensorInfo{{}, {}, 3, DeviceStaticInfo{}}),
            "KySensorInfo { firmware_version: FWVersion { maj: 0, min: 0, release: 0, stage: 0, "
            "build: 0, pack_time: None }, bootloader_version: FWVersion { maj: 0, min: 0, "
            "release: 0, stage: 0, build: 0, pack_time: None }, hardware_variant: 3, "
            "device_static_info: Some(DeviceStaticInfo { offset_time: None, out_analog_status: "
            "None, out_analog_sampler_status: None }) }");
  EXPECT_EQ(util::debug_text(AnalogOutStatus{1, {{0, "g", -1, std::nullopt, 2}}}),
            "AnalogOutStatus { num_channels: 1, channels: [AnalogOutChannelStatus { channel: 0, "
            "gain_list: Some(\"g\"), gain_id: Some(-1), label: None, flags: Some(2) }] }");
  // Some(false) must differ from None: a channel known to be disabled is not the same as one whose
  // state is unknown.
  EXPECT_EQ(util::debug_text(AnalogOutSamplerStatus{5, "1,2", std::nullopt, {{3, false}}}),
            "AnalogOutSamplerStatus { sampler_interval: Some(5), sampler_interval_list: "
            "Some(\"1,2\"), sampler_buffer_size: None, channels: [AnalogOutSamplerChannelStatus "
            "{ channel: 3, is_enabled: Some(false) }] }");
  GDSensor s = sensor();
  // The NaN and the infinity from sensor() are replaced by finite values, so this text covers
  // ordinary numbers only: 0.5, -50.0 with its point, and 1e16 in exponent form.
  s.measurement_uncertainty = 0.5;
  s.max_measurement = 1e16;
  EXPECT_EQ(util::debug_text(GDMode{"M", false, true, {s}}),
            "GDMode { mode_name: \"M\", current: false, default: true, sensors: [GDSensor { "
            "sensor_number: -1, sensor_id: 4000000000, numeric_meas_type: 2, sampling_mode: 3, "
            "sensor_description: \"Force\", sensor_unit: \"N\", measurement_uncertainty: 0.5, "
            "min_measurement: -50.0, max_measurement: 1e16, min_measurement_period: 1000, "
            "max_measurement_period: 18446744073709551615, typ_measurement_period: 100000, "
            "measurement_period_granularity: 1, mutual_exclusion_mask: 0 }] }");
  // 0.1f must be shortened as a float. Widened to a double first, it would print as
  // 0.10000000149011612.
  EXPECT_EQ(util::debug_text(GoDirectFloatValues{-2, {1.0f, 0.1f}}),
            "GoDirectFloatValues { sensor_number: -2, values: [1.0, 0.1] }");
  EXPECT_EQ(util::debug_text(DriverStatus::Installed), "Installed");
  EXPECT_EQ(fmt::format("{}", DriverStatus::NotInstalled), "NotInstalled");
}

}  // namespace
}  // namespace tavo::protocol
