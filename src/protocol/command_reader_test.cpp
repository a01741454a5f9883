/*
 * Runs JSON texts through Command::deserialize and checks both outcomes: the Command that comes
 * back, or the wording and position of the error. Two parameterised tables carry most of the load,
 * one of texts that must read and one of texts that must be refused, and each row becomes a test
 * of its own. The tests after them cover what a table row shows badly: the separate line and
 * column members, the cutting of long names, a list of a million samples, and the size bounds of a
 * StartSampling. The large inputs are built by small helpers that return raw JSON, so a caller has
 * to nest them in the right place.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "protocol/command.h"

namespace tavo::protocol {
namespace {

using C = Command;

// One row of the accepting table. The expected value is a whole Command, so a row checks the
// chosen variant and its fields in a single comparison, including those that must come out as
// nullopt.
struct Accept {
  std::string text;
  Command expected;
  // GoogleTest finds this by argument-dependent lookup when it prints a row; without it the
  // parameter would be dumped as raw bytes. substr clamps the count, so a text shorter than 200
  // bytes is printed whole.
  friend void PrintTo(const Accept& a, std::ostream* os) { *os << a.text.substr(0, 200); }
};

// Turns either outcome into text for a failure message. The error branch has to return first,
// because r-> may be used only when the result holds a command.
std::string describe(const std::expected<Command, CommandReadError>& r) {
  if (!r) return "error: " + r.error().message;
  std::string out;
  // fmt_debug appends to the string it is given, and it spells out every sample and nested record,
  // so a mismatch in one field can be seen in the failure output.
  r->fmt_debug(out);
  return out;
}

// The fixture holds no state. It exists to tie the Accept parameter type to a suite name, which
// TEST_P and the instantiation below must both use.
class CommandReaderAccepts : public ::testing::TestWithParam<Accept> {};

TEST_P(CommandReaderAccepts, ReadsTheCommand) {
  // The bindings refer to the row that GoogleTest keeps for the length of the test, so nothing is
  // copied here.
  const auto& [text, expected] = GetParam();
  const auto result = Command::deserialize(text);
  // Has to be an ASSERT: the next line dereferences the result, which is undefined when it holds
  // an error. The streamed part is evaluated only on failure, where describe gives the reader's
  // own message.
  ASSERT_TRUE(result.has_value()) << text.substr(0, 200) << " -> " << describe(result);
  EXPECT_EQ(*result, expected) << text << " -> " << describe(result);
}

// The record that two rows of the table expect, once written in JSON as an object and once as the
// array [1,1000,[-32768,0,32767],2,7]. The initialiser follows the same order: channel,
// sampler_interval, samples, gain_id, samples_generation. The samples include both ends of the i16
// range.
StartAnalogOutChannel analog_out() { return {1, 1000, {-32768, 0, 32767}, 2, 7}; }

// In array form the first element names the variant and the rest are its fields in order. A
// trailing optional may be left out: ["ConfigureDevice","s",4294967295] gives two of three fields,
// and device_mode becomes nullopt. A variant without fields ignores its members whatever their
// type, so StopSampling reads even with "serial_number":5. A driver command may be a name or an
// index, 1 being DetectInstalled. The last row nests 126 arrays inside the object, 127 levels in
// total, the deepest text that still reads.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandReaderAccepts,
    ::testing::Values(
        Accept{R"({"type":"CloseDevices"})", C{C::CloseDevices{}}},
        Accept{R"({"type":"CloseDevice","serial_number":"A1"})", C{C::CloseDevice{"A1"}}},
        // "type" anywhere; unknown members ignored.
        Accept{R"({"serial_number":"A1","type":"Connect"})", C{C::Connect{"A1"}}},
        Accept{R"({"type":"Connect","serial_number":"A1","extra":[1,{"x":null}]})",
               C{C::Connect{"A1"}}},
        Accept{R"({"type":"StopSampling","serial_number":5,"x":{}})", C{C::StopSampling{}}},
        Accept{R"(["StopSampling"])", C{C::StopSampling{}}},
        Accept{R"(["Connect","A1"])", C{C::Connect{"A1"}}},
        Accept{" \t\r\n{\"type\":\"DevicesInfo\"} \n", C{C::DevicesInfo{}}},
        Accept{R"({"type":"CheckStatus"})", C{C::CheckStatus{}}},
        Accept{R"({"type":"TAVoExit"})", C{C::TAVoExit{}}},
        Accept{R"({"type":"UpdateFirmware"})", C{C::UpdateFirmware{}}},
        Accept{R"({"type":"TavoVersion"})", C{C::TavoVersion{}}},
        Accept{R"({"type":"RestartDevice","serial_number":"x"})", C{C::RestartDevice{"x"}}},
        Accept{R"({"type":"ZeroInputs","serial_number":"x"})", C{C::ZeroInputs{"x"}}},
        Accept{R"({"type":"GoDirectModesInfo","serial_number":"x"})", C{C::GoDirectModesInfo{"x"}}},
        // ConfigureDevice: optional mode absent, null or given; period boundaries.
        Accept{R"(["ConfigureDevice","s",4294967295])",
               C{C::ConfigureDevice{"s", 4294967295u, std::nullopt}}},
        Accept{R"(["ConfigureDevice","s",0,null])", C{C::ConfigureDevice{"s", 0, std::nullopt}}},
        Accept{R"({"type":"ConfigureDevice","serial_number":"s","sample_period_us":10,)"
               R"("device_mode":"fast"})",
               C{C::ConfigureDevice{"s", 10, "fast"}}},
        // Optional-only variants.
        Accept{R"({"type":"SpecCalibrate"})", C{C::SpecCalibrate{}}},
        Accept{R"({"type":"SpecCalibrate","serial_number":null})", C{C::SpecCalibrate{}}},
        Accept{R"(["SpecCalibrate"])", C{C::SpecCalibrate{}}},
        Accept{R"(["SpecWarmupStatus","s"])", C{C::SpecWarmupStatus{"s"}}},
        Accept{R"({"type":"TakeDarkSample","serial_number":"s"})", C{C::TakeDarkSample{"s"}}},
        // Drivers: object form by name or index, array form.
        Accept{R"({"type":"Drivers","command":{"type":"DetectInstalled","x":1}})",
               C{C::Drivers{DriverCommand::DetectInstalled}}},
        Accept{R"({"type":"Drivers","command":{"type":1}})",
               C{C::Drivers{DriverCommand::DetectInstalled}}},
        Accept{R"({"type":"Drivers","command":["OpenWindowsUpdate"]})",
               C{C::Drivers{DriverCommand::OpenWindowsUpdate}}},
        Accept{R"(["Drivers",{"type":0}])", C{C::Drivers{DriverCommand::DriverStatus}}},
        // Sample boundaries and channel boundaries.
        Accept{R"({"type":"AnalogOutSamples","serial_number":"s","channel":255,)"
               R"("samples":[-32768,32767,0,-0],"samples_generation":4294967295})",
               C{C::AnalogOutSamples{"s", 255, {-32768, 32767, 0, 0}, 4294967295u}}},
        Accept{R"(["Stimulate","s",0,[],0])", C{C::Stimulate{"s", 0, {}, 0}}},
        // StartSampling: empty, array-form sensor, full sensor.
        Accept{R"({"type":"StartSampling","sensors":[]})", C{C::StartSampling{}}},
        Accept{R"({"type":"StartSampling","sensors":[["A",100]]})",
               C{C::StartSampling{{SensorStartCommand{"A", 100, std::nullopt, std::nullopt}}}}},
        Accept{R"({"sensors":[{"serial_number":"A","sample_period_us":100,"device_mode":)"
               R"([{"channel":1,"gain_id":"g"},[2,"h","ac"]],"analog_out_channel":)"
               R"({"channel":1,"sampler_interval":1000,"samples":[-32768,0,32767],)"
               R"("gain_id":2,"samples_generation":7}}],"type":"StartSampling"})",
               C{C::StartSampling{{SensorStartCommand{
                   "A", 100, std::vector<ChannelMode>{{1, "g", std::nullopt}, {2, "h", "ac"}},
                   analog_out()}}}}},
        Accept{R"({"type":"StartSampling","sensors":[["A",1,null,[1,1000,[-32768,0,32767],2,7]]]})",
               C{C::StartSampling{{SensorStartCommand{"A", 1, std::nullopt, analog_out()}}}}},
        // Escapes in names and texts; non-ASCII kept.
        Accept{R"({"typ\u0065":"Connect","serial_number":"a\"b\\c\/\n\u00e9\ud83d\ude00"})",
               C{C::Connect{"a\"b\\c/\n\xC3\xA9\xF0\x9F\x98\x80"}}},
        Accept{"{\"type\":\"Connect\",\"serial_number\":\"\xC3\xA9\"}", C{C::Connect{"\xC3\xA9"}}},
        // 127 nested levels are fine.
        Accept{"{\"type\":\"CheckStatus\",\"x\":" + std::string(126, '[') + std::string(126, ']') +
                   "}",
               C{C::CheckStatus{}}}));

// One row of the refusing table: a text and the complete message it must produce, with the
// position suffix where the error has one.
struct Refuse {
  std::string text;
  // Errors in the frame's syntax or in the variant name end in "at line L column C". The rows for
  // a missing, duplicate or mistyped field expect no such suffix, so adding a position there would
  // break them.
  std::string message;
  // The cut matters here: one row opens 200000 brackets and would otherwise flood the test output.
  friend void PrintTo(const Refuse& r, std::ostream* os) { *os << r.text.substr(0, 200); }
};

// Kept apart from the accepting fixture because TestWithParam takes a single parameter type.
class CommandReaderRefuses : public ::testing::TestWithParam<Refuse> {};

// Compares the full message, not a part of it, so a change in wording, quoting or position in the
// reader shows up as a failing row.
TEST_P(CommandReaderRefuses, WithTheExactMessage) {
  const auto& [text, message] = GetParam();
  const auto result = Command::deserialize(text);
  // Guards the error() call below, which is undefined on a result that holds a command. If the
  // text was read after all, describe prints the command it became.
  ASSERT_FALSE(result.has_value()) << text.substr(0, 200) << " -> " << describe(result);
  EXPECT_EQ(result.error().message, message) << text.substr(0, 200);
}

// The list that an unknown variant name is answered with, in the order of the variant's
// alternatives: TAVoExit stands tenth here and has index 9. It is written out by hand instead of
// being taken from the name table under test, so a renamed, added or moved command fails the rows
// that use it. It is defined ahead of the table, which keeps it initialised before the rows are
// built.
const std::string kAllNames =
    "`CloseDevices`, `CloseDevice`, `Connect`, `StartSampling`, `StopSampling`, `DevicesInfo`, "
    "`CheckStatus`, `ConfigureDevice`, `RestartDevice`, `TAVoExit`, `UpdateFirmware`, `Drivers`, "
    "`ZeroInputs`, `TavoVersion`, `AnalogOutSamples`, `Stimulate`, `GoDirectModesInfo`, "
    "`SpecCalibrate`, `SpecWarmupStatus`, `TakeDarkSample`";

// Columns count from 1 within a line and usually point at the last character read: in
// {"type":"connect"} the closing quote of the name is column 17. For the nesting row, 26
// characters precede the brackets, so column 153 is the 127th bracket, which opens level 128.
// Array lengths leave out the name, so ["Connect"] has length 0. Integers stay integers up to
// 18446744073709551615; one more is described as a floating point number, as is 1e3 despite its
// whole value. Rows with two problems fix which one is reported first.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandReaderRefuses,
    ::testing::Values(
        // The frame as a whole.
        Refuse{"", "EOF while parsing a value at line 1 column 0"},
        Refuse{"  \n ", "EOF while parsing a value at line 2 column 1"},
        Refuse{R"("Connect")",
               "invalid type: string \"Connect\", expected internally tagged enum Command at "
               "line 1 column 9"},
        Refuse{"42",
               "invalid type: integer `42`, expected internally tagged enum Command at line "
               "1 column 2"},
        Refuse{"null",
               "invalid type: null, expected internally tagged enum Command at line 1 "
               "column 4"},
        Refuse{"x", "expected value at line 1 column 1"},
        Refuse{R"({"type":"StopSampling"})"
               "\n{}",
               "trailing characters at line 2 column 1"},
        Refuse{R"({"type":"StopSampling",})", "trailing comma at line 1 column 24"},
        Refuse{R"({"type":"StopSampling")", "EOF while parsing an object at line 1 column 22"},
        Refuse{R"({"type" "StopSampling"})", "expected `:` at line 1 column 9"},
        Refuse{R"({type:1})", "key must be a string at line 1 column 2"},
        Refuse{R"({"type":"StopSampling","x":[1 2]})", "expected `,` or `]` at line 1 column 31"},
        Refuse{R"({"type":"StopSampling","x":01})", "invalid number at line 1 column 29"},
        Refuse{R"({"type":"StopSampling","x":tru})", "expected ident at line 1 column 31"},
        Refuse{"{\"type\":\"StopSampling\",\"x\":\"a\tb\"}",
               "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
               "column 30"},
        Refuse{R"({"type":"StopSampling","x":"\q"})", "invalid escape at line 1 column 30"},
        Refuse{R"({"type":"StopSampling","x":"\ud800"})",
               "lone leading surrogate in hex escape at line 1 column 35"},
        Refuse{"{\"type\":\"StopSampling\",\"x\":\"\xFF\"}",
               "invalid unicode code point at line 1 column 29"},
        // Nesting: the 128th level is refused.
        Refuse{"{\"type\":\"CheckStatus\",\"x\":" + std::string(127, '[') + std::string(127, ']') +
                   "}",
               "recursion limit exceeded at line 1 column 153"},
        Refuse{"[\"StopSampling\"," + std::string(200000, '['),
               "recursion limit exceeded at line 1 column 143"},
        // The variant name.
        Refuse{R"({"x":1})", "missing field `type` at line 1 column 7"},
        Refuse{"[]", "missing field `type` at line 1 column 2"},
        Refuse{R"({"type":"connect"})",
               "unknown variant `connect`, expected one of " + kAllNames + " at line 1 column 17"},
        Refuse{R"({"type":5})",
               "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        Refuse{R"([["Connect"]])",
               "invalid type: sequence, expected variant identifier at line 1 column 2"},
        Refuse{R"({"type":"Connect","type":"Connect","serial_number":"a"})",
               "duplicate field `type` at line 1 column 24"},
        // The variant is found before a later syntax problem; a syntax problem before it wins.
        Refuse{R"({"type":"Nope","x":[)",
               "unknown variant `Nope`, expected one of " + kAllNames + " at line 1 column 14"},
        Refuse{R"({"x":[,"type":"Nope"})", "expected value at line 1 column 7"},
        // Fields: missing, duplicate, wrong type, invalid value (no position).
        Refuse{R"({"type":"Connect"})", "missing field `serial_number`"},
        Refuse{R"({"type":"Connect","serial_number":null})",
               "invalid type: null, expected a string"},
        Refuse{R"({"type":"Connect","serial_number":"a","serial_number":"b"})",
               "duplicate field `serial_number`"},
        Refuse{R"({"type":"SpecCalibrate","serial_number":null,"serial_number":"b"})",
               "duplicate field `serial_number`"},
        Refuse{R"({"type":"SpecCalibrate","serial_number":5})",
               "invalid type: integer `5`, expected a string"},
        Refuse{R"(["AnalogOutSamples","s",256,[],0])", "invalid value: integer `256`, expected u8"},
        Refuse{R"(["AnalogOutSamples","s",-1,[],0])", "invalid value: integer `-1`, expected u8"},
        Refuse{R"(["AnalogOutSamples","s",1.0,[],0])",
               "invalid type: floating point `1.0`, expected u8"},
        Refuse{R"(["AnalogOutSamples","s",1e3,[],0])",
               "invalid type: floating point `1000.0`, expected u8"},
        Refuse{R"(["AnalogOutSamples","s","1",[],0])", "invalid type: string \"1\", expected u8"},
        Refuse{R"(["AnalogOutSamples","s",true,[],0])",
               "invalid type: boolean `true`, expected u8"},
        Refuse{R"(["AnalogOutSamples","s",1,[-32769],0])",
               "invalid value: integer `-32769`, expected i16"},
        Refuse{R"(["AnalogOutSamples","s",1,[32768],0])",
               "invalid value: integer `32768`, expected i16"},
        Refuse{R"(["AnalogOutSamples","s",1,{},0])", "invalid type: map, expected a sequence"},
        Refuse{R"(["ConfigureDevice","s",4294967296])",
               "invalid value: integer `4294967296`, expected u32"},
        Refuse{R"(["ConfigureDevice","s",18446744073709551615])",
               "invalid value: integer `18446744073709551615`, expected u32"},
        Refuse{R"(["ConfigureDevice","s",18446744073709551616])",
               "invalid type: floating point `1.8446744073709552e19`, expected u32"},
        Refuse{R"(["ConfigureDevice","s",-9223372036854775809])",
               "invalid type: floating point `-9.223372036854776e18`, expected u32"},
        // Numbers beyond the double range are described by their magnitude.
        Refuse{"[\"ConfigureDevice\",\"s\",0." + std::string(400, '0') + "1]",
               "invalid type: floating point `0.0`, expected u32"},
        Refuse{"[\"ConfigureDevice\",\"s\",-0." + std::string(400, '0') + "1e5]",
               "invalid type: floating point `-0.0`, expected u32"},
        Refuse{"[\"ConfigureDevice\",\"s\",1" + std::string(500, '0') + "e-100]",
               "invalid type: floating point `inf`, expected u32"},
        Refuse{R"(["ConfigureDevice","s",1e-400])",
               "invalid type: floating point `0.0`, expected u32"},
        Refuse{R"(["ConfigureDevice","s",-1E+400])",
               "invalid type: floating point `-inf`, expected u32"},
        // Array form lengths.
        Refuse{R"(["Connect"])",
               "invalid length 0, expected struct variant Command::Connect with 1 element"},
        Refuse{R"(["Connect","a","b"])",
               "invalid length 2, expected struct variant Command::Connect with 1 element"},
        Refuse{R"(["ConfigureDevice","s"])",
               "invalid length 1, expected struct variant Command::ConfigureDevice with 3 "
               "elements"},
        Refuse{R"(["AnalogOutSamples","s",1,[]])",
               "invalid length 3, expected struct variant Command::AnalogOutSamples with 4 "
               "elements"},
        Refuse{R"(["Stimulate"])",
               "invalid length 0, expected struct variant Command::Stimulate with 4 elements"},
        Refuse{R"(["StopSampling",1])",
               "invalid length 1, expected unit variant Command::StopSampling"},
        // Nested records.
        Refuse{R"({"type":"StartSampling","sensors":["A"]})",
               "invalid type: string \"A\", expected struct SensorStartCommand"},
        Refuse{R"({"type":"StartSampling","sensors":[["A"]]})",
               "invalid length 1, expected struct SensorStartCommand with 4 elements"},
        Refuse{R"({"type":"StartSampling","sensors":[{"serial_number":"A"}]})",
               "missing field `sample_period_us`"},
        Refuse{R"({"type":"StartSampling","sensors":[["A",1,[[1]]]]})",
               "invalid length 1, expected struct ChannelMode with 3 elements"},
        Refuse{R"({"type":"StartSampling","sensors":[["A",1,[5]]]})",
               "invalid type: integer `5`, expected struct ChannelMode"},
        Refuse{R"({"type":"StartSampling","sensors":[["A",1,null,[1,2]]]})",
               "invalid length 2, expected struct StartAnalogOutChannel with 5 elements"},
        Refuse{R"({"type":"StartSampling","sensors":[["A",1,null,"x"]]})",
               "invalid type: string \"x\", expected struct StartAnalogOutChannel"},
        Refuse{R"({"type":"StartSampling","sensors":{}})",
               "invalid type: map, expected a sequence"},
        // Drivers.
        Refuse{R"({"type":"Drivers","command":"DriverStatus"})",
               "invalid type: string \"DriverStatus\", expected internally tagged enum "
               "DriverCommand"},
        Refuse{R"({"type":"Drivers","command":{"type":3}})",
               "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        Refuse{R"({"type":"Drivers","command":{"type":"Other"}})",
               "unknown variant `Other`, expected one of `DriverStatus`, `DetectInstalled`, "
               "`OpenWindowsUpdate`"},
        Refuse{R"({"type":"Drivers","command":{"type":true}})",
               "invalid type: boolean `true`, expected variant identifier"},
        Refuse{R"({"type":"Drivers","command":{"x":1}})", "missing field `type`"},
        Refuse{R"({"type":"Drivers","command":[]})", "missing field `type`"},
        Refuse{R"({"type":"Drivers","command":{"type":0,"type":0}})", "duplicate field `type`"},
        Refuse{R"({"type":"Drivers","command":["DriverStatus",1]})",
               "invalid length 1, expected unit variant DriverCommand::DriverStatus"},
        // Field problems come before trailing characters, and in member order.
        Refuse{R"({"type":"Connect"} x)", "missing field `serial_number`"},
        Refuse{R"({"serial_number":1,"type":"ConfigureDevice","sample_period_us":-1})",
               "invalid type: integer `1`, expected a string"}));

TEST(CommandReader, ReportsLineAndColumnSeparately) {
  const auto result = Command::deserialize("{\n  \"type\": 7\n}");
  // Stops the test before error() is called on a result without one.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().line, 2u);
  EXPECT_EQ(result.error().column, 11u);
  EXPECT_EQ(result.error().message,
            "invalid type: integer `7`, expected variant identifier at line 2 column 11");

  // A missing field belongs to no single place in the text, so its error has no position.
  const auto field = Command::deserialize(R"({"type":"Connect"})");
  ASSERT_FALSE(field);
  EXPECT_EQ(field.error().line, 0u);
}

// A client can send a name of any length, and the message quotes it. The reader must shorten the
// quoted part so that the message does not grow with the input.
TEST(CommandReader, ShortensLongTextsInMessages) {
  const std::string name(5000, 'x');
  const auto result = Command::deserialize("{\"type\":\"" + name + "\"}");
  ASSERT_FALSE(result);
  // The bound is loose on purpose: the message also lists the known variant names, and only the
  // 5000-character name has to be cut.
  EXPECT_LT(result.error().message.size(), 1000u);
  // Looks for kept characters, then the dots, then the closing backtick, which shows that the name
  // was cut at its end and that the quoting around it stayed whole.
  EXPECT_NE(result.error().message.find("xxx...`"), std::string::npos);
}

// Reads one long list and checks its size and both ends. A million samples is below the limit of
// 4194304 per list, so this text must be accepted.
TEST(CommandReader, ReadsAMillionSamples) {
  std::string text = R"({"type":"AnalogOutSamples","serial_number":"s","channel":1,"samples":[)";
  for (int i = 0; i < 1'000'000; ++i) {
    // The comma goes in front of each element except the first, because the reader refuses a
    // trailing comma.
    if (i) text.push_back(',');
    // Walks through the whole i16 range again and again: i = 0 gives -32768, i = 65535 gives
    // 32767, and i = 65536 starts over at -32768.
    text += std::to_string(i % 65536 - 32768);
  }
  text += R"(],"samples_generation":3})";
  const auto result = Command::deserialize(text);
  // Streams only the error message on failure, not the text, which is several megabytes long.
  ASSERT_TRUE(result) << result.error().message;
  const auto* samples = result->get_if<Command::AnalogOutSamples>();
  // get_if yields null when another variant is held, so this check must come before the pointer is
  // used.
  ASSERT_NE(samples, nullptr);
  // An ASSERT, since the element checks below index up to 999999 and would run past the end of a
  // shorter list.
  ASSERT_EQ(samples->samples.size(), 1'000'000u);
  EXPECT_EQ(samples->samples[0], -32768);
  // 999999 is 15 full rounds of 65536 plus 16959, so the last sample is 16959 - 32768 = -15809.
  EXPECT_EQ(samples->samples[999'999], 999'999 % 65536 - 32768);
}

// A list of `count` copies of `element`, comma-separated, in brackets.
std::string list_of(std::size_t count, std::string_view element) {
  std::string out = "[";
  // Room for each element with a comma, plus two brackets. Three copies of "0" reserve 8 bytes for
  // the 7 of [0,0,0]. The limit tests build lists of millions of elements, so this spares repeated
  // reallocation. A count of 0 still gives a valid empty list.
  out.reserve(count * (element.size() + 1) + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out.push_back(',');
    out += element;
  }
  out.push_back(']');
  return out;
}

// The argument is pasted in as it stands, so it has to be a complete JSON array, brackets
// included; a bare sensor entry would be read as the list itself.
std::string start_with_sensors(const std::string& sensors) {
  return R"({"type":"StartSampling","sensors":)" + sensors + "}";
}

// A sensor entry whose analogue output starts with `samples` samples.
std::string sensor_with_samples(std::size_t samples) {
  // Mixes the two notations: the sensor is an array of serial number, period, null device mode and
  // analogue output, while the output is an object. The sample list is the only part that grows.
  return R"(["A",1000,null,{"channel":1,"sampler_interval":10,"samples":)" + list_of(samples, "0") +
         R"(,"gain_id":0,"samples_generation":1}])";
}

// A hostile frame of many small entries would make records of about 30 times
// its size, and the command handler copies a StartSampling to every device
// thread: the lists and the whole are bounded well above any honest start.
TEST(CommandReader, BoundsWhatAStartSamplingHolds) {
  // Exactly at the limit of 256, so this list must be accepted; the next one is a single element
  // longer. Testing both sides pins the limit itself and not just its existence.
  const std::string many_modes = list_of(kMaxChannelModes, R"({"channel":1,"gain_id":"g"})");
  const std::string too_many_modes =
      list_of(kMaxChannelModes + 1, R"({"channel":1,"gain_id":"g"})");
  // The inputs follow the constants, but the expected messages spell the numbers out, so changing
  // a limit means changing these texts too. "Many small records" keeps within both list limits:
  // 1024 sensors with 256 modes each are 262144 modes, which leaves 64 bytes for each under the
  // total of 16777216. Its text is only about 2 MB, so the total counts the records built and not
  // the characters read. The last case reaches the same total with a single long string.
  const struct {
    std::string name;
    std::string text;
    std::optional<std::string> refusal;  // none: accepted
  } cases[] = {
      {"most sensors", start_with_sensors(list_of(kMaxStartSensors, R"(["A",1])")), std::nullopt},
      {"one sensor too many", start_with_sensors(list_of(kMaxStartSensors + 1, R"(["A",1])")),
       "invalid length: more than 1024 elements, expected at most 1024"},
      {"most channel modes", start_with_sensors("[[\"A\",1," + many_modes + "]]"), std::nullopt},
      {"one channel mode too many", start_with_sensors("[[\"A\",1," + too_many_modes + "]]"),
       "invalid length: more than 256 elements, expected at most 256"},
      {"one sample too many",
       start_with_sensors("[" + sensor_with_samples(kMaxSamplesPerList + 1) + "]"),
       "invalid length: more than 4194304 elements, expected at most 4194304"},
      {"many small records",
       start_with_sensors(
           list_of(kMaxStartSensors, "[\"A\",1," + list_of(kMaxChannelModes, R"([1,"g"])") + "]")),
       "invalid length: the sensors hold more than 16777216 bytes"},
      {"a huge serial number",
       start_with_sensors("[[\"" + std::string(kMaxStartSamplingBytes, 'S') + "\",1]]"),
       "invalid length: the sensors hold more than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure, since the texts are far too large to print.
    SCOPED_TRACE(c.name);
    const auto result = Command::deserialize(c.text);
    // An accepted case ends here; going on would call error() on a result that holds a command.
    if (!c.refusal) {
      EXPECT_TRUE(result) << result.error().message;
      continue;
    }
    // A failure here leaves the whole test, so the cases after it do not run.
    ASSERT_FALSE(result);
    // Compares the message only up to the column, so the table need not say how far into the text
    // the reader got before it stopped. These errors do carry a position, unlike most field errors
    // in the table above. The line is 1 because no generated text has a line break.
    EXPECT_TRUE(result.error().message.starts_with(*c.refusal + " at line 1 column "))
        << result.error().message;
  }
  // The other sample lists share the bound.
  const auto samples =
      Command::deserialize(R"({"type":"Stimulate","serial_number":"s","channel":1,"samples":)" +
                           list_of(kMaxSamplesPerList + 1, "1") + R"(,"samples_generation":3})");
  ASSERT_FALSE(samples);
  // Only the start is compared; the rest of the message is covered by the cases above.
  EXPECT_TRUE(samples.error().message.starts_with("invalid length: more than 4194304 elements"));
}

}  // namespace
}  // namespace tavo::protocol
