/*
 * Pins the two texts of a Command, the display text from fmt and the debug text from fmt_debug,
 * character by character. A table gives each command with both expected texts, and one
 * parameterised test renders it and also sends it through fmt::format. Two plain tests after it
 * check that names follow the order of the variant and that copying a command copies its samples.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "protocol/command.h"
#include "util/debug_text.h"

namespace tavo::protocol {
namespace {

using C = Command;

// One row: a command and its two texts. For the variants without a display form of their own, both
// texts are the same.
struct TextCase {
  Command command;
  std::string display;
  std::string debug;
  // The expected debug text names the row in GoogleTest's output, so the label does not depend on
  // the code under test.
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.debug; }
};

class CommandText : public ::testing::TestWithParam<TextCase> {};

TEST_P(CommandText, DisplayAndDebug) {
  const auto& c = GetParam();
  // A fresh string for each call, because both functions append; sharing one would put the display
  // text in front of the debug text.
  std::string display;
  c.command.fmt(display);
  EXPECT_EQ(display, c.display);
  std::string debug;
  c.command.fmt_debug(debug);
  EXPECT_EQ(debug, c.debug);
  // The formatter that the fmt library uses for a Command must give the display text, not the
  // debug text, since "{}" is how a command gets into a formatted message.
  EXPECT_EQ(fmt::format("{}", c.command), c.display);
}

// The scalar fields all differ (1, 1000, 4, 5), so two swapped fields would change the text. With
// three samples the display text must say "samples: 3" where the debug text lists [-1, 2, 3].
const StartAnalogOutChannel kAnalogOut{1, 1000, {-1, 2, 3}, 4, 5};

// The texts part ways for StartSampling, AnalogOutSamples and Stimulate: a serial number of a"b
// stays as it is in the display text but becomes "a\"b" in the debug text, and samples are counted
// in one and listed in the other. The last rows hold control characters: a line break must come
// out as a backslash and an n in both forms, while the two bytes of é are kept. The Stimulate row
// passes a length of 5 to std::string because the text contains a zero byte, at which the
// constructor would otherwise stop.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandText,
    ::testing::Values(
        TextCase{C{C::CloseDevices{}}, "CloseDevices", "CloseDevices"},
        TextCase{C{C::CloseDevice{"a\"b"}}, "CloseDevice { serial_number: \"a\\\"b\" }",
                 "CloseDevice { serial_number: \"a\\\"b\" }"},
        TextCase{C{C::Connect{"S1"}}, "Connect { serial_number: \"S1\" }",
                 "Connect { serial_number: \"S1\" }"},
        TextCase{C{C::StartSampling{}}, "StartSampling: []", "StartSampling { sensors: [] }"},
        TextCase{C{C::StartSampling{{SensorStartCommand{"a\"1", 100, std::nullopt, kAnalogOut},
                                     SensorStartCommand{"B2", 200,
                                                        std::vector<ChannelMode>{
                                                            {1, "g", std::nullopt}, {2, "h", "ac"}},
                                                        std::nullopt}}}},
                 "StartSampling: [a\"1 (StartAnalogOutChannel { channel: 1, sampler_interval: "
                 "1000, samples: 3, gain_id: 4, samples_generation: 5 }), B2]",
                 "StartSampling { sensors: [SensorStartCommand { serial_number: \"a\\\"1\", "
                 "sample_period_us: 100, device_mode: None, analog_out_channel: "
                 "Some(StartAnalogOutChannel { channel: 1, sampler_interval: 1000, samples: [-1, "
                 "2, 3], gain_id: 4, samples_generation: 5 }) }, SensorStartCommand { "
                 "serial_number: \"B2\", sample_period_us: 200, device_mode: Some([ChannelMode { "
                 "channel: 1, gain_id: \"g\", ac_coupling: None }, ChannelMode { channel: 2, "
                 "gain_id: \"h\", ac_coupling: Some(\"ac\") }]), analog_out_channel: None }] }"},
        TextCase{C{C::StopSampling{}}, "StopSampling", "StopSampling"},
        TextCase{C{C::DevicesInfo{}}, "DevicesInfo", "DevicesInfo"},
        TextCase{C{C::CheckStatus{}}, "CheckStatus", "CheckStatus"},
        TextCase{C{C::ConfigureDevice{"S", 10, "m"}},
                 "ConfigureDevice { serial_number: \"S\", sample_period_us: 10, device_mode: "
                 "Some(\"m\") }",
                 "ConfigureDevice { serial_number: \"S\", sample_period_us: 10, device_mode: "
                 "Some(\"m\") }"},
        TextCase{C{C::RestartDevice{"S"}}, "RestartDevice { serial_number: \"S\" }",
                 "RestartDevice { serial_number: \"S\" }"},
        TextCase{C{C::TAVoExit{}}, "TAVoExit", "TAVoExit"},
        TextCase{C{C::UpdateFirmware{}}, "UpdateFirmware", "UpdateFirmware"},
        TextCase{C{C::Drivers{DriverCommand::DetectInstalled}},
                 "Drivers { command: DetectInstalled }", "Drivers { command: DetectInstalled }"},
        TextCase{C{C::Drivers{DriverCommand::OpenWindowsUpdate}},
                 "Drivers { command: OpenWindowsUpdate }",
                 "Drivers { command: OpenWindowsUpdate }"},
        TextCase{C{C::ZeroInputs{"S\n"}}, "ZeroInputs { serial_number: \"S\\n\" }",
                 "ZeroInputs { serial_number: \"S\\n\" }"},
        TextCase{C{C::TavoVersion{}}, "TavoVersion", "TavoVersion"},
        TextCase{C{C::AnalogOutSamples{"a\"b", 2, {1, -2}, 9}},
                 "AnalogOutSamples: a\"b Channel: 2 Samples: 2 Generation: 9",
                 "AnalogOutSamples { serial_number: \"a\\\"b\", channel: 2, samples: [1, -2], "
                 "samples_generation: 9 }"},
        TextCase{C{C::AnalogOutSamples{"S", 0, {}, 0}},
                 "AnalogOutSamples: S Channel: 0 Samples: 0 Generation: 0",
                 "AnalogOutSamples { serial_number: \"S\", channel: 0, samples: [], "
                 "samples_generation: 0 }"},
        TextCase{C{C::Stimulate{"S", 255, {32767}, 4294967295u}},
                 "Stimulate: S Channel: 255 Samples: 1 Generation: 4294967295",
                 "Stimulate { serial_number: \"S\", channel: 255, samples: [32767], "
                 "samples_generation: 4294967295 }"},
        TextCase{C{C::GoDirectModesInfo{"G"}}, "GoDirectModesInfo { serial_number: \"G\" }",
                 "GoDirectModesInfo { serial_number: \"G\" }"},
        TextCase{C{C::SpecCalibrate{}}, "SpecCalibrate { serial_number: None }",
                 "SpecCalibrate { serial_number: None }"},
        TextCase{C{C::SpecWarmupStatus{"W"}}, "SpecWarmupStatus { serial_number: Some(\"W\") }",
                 "SpecWarmupStatus { serial_number: Some(\"W\") }"},
        TextCase{C{C::TakeDarkSample{}}, "TakeDarkSample { serial_number: None }",
                 "TakeDarkSample { serial_number: None }"},
        // Control characters in a client's serial number never break the display line.
        TextCase{C{C::StartSampling{
                     {SensorStartCommand{"a\nb\"\\", 1, std::nullopt, std::nullopt},
                      SensorStartCommand{"c\x1b\x7f\xC3\xA9", 2, std::nullopt, std::nullopt}}}},
                 "StartSampling: [a\\nb\"\\, c\\u{1b}\\u{7f}\xC3\xA9]",
                 "StartSampling { sensors: [SensorStartCommand { serial_number: "
                 "\"a\\nb\\\"\\\\\", sample_period_us: 1, device_mode: None, "
                 "analog_out_channel: None }, SensorStartCommand { serial_number: "
                 "\"c\\u{1b}\\u{7f}\xC3\xA9\", sample_period_us: 2, device_mode: None, "
                 "analog_out_channel: None }] }"},
        TextCase{C{C::Stimulate{std::string("s\r\t\0x", 5), 1, {}, 2}},
                 "Stimulate: s\\r\\t\\0x Channel: 1 Samples: 0 Generation: 2",
                 "Stimulate { serial_number: \"s\\r\\t\\0x\", channel: 1, samples: [], "
                 "samples_generation: 2 }"},
        TextCase{C{C::AnalogOutSamples{"\r\n2026-01-01 INFO forged", 0, {}, 0}},
                 "AnalogOutSamples: \\r\\n2026-01-01 INFO forged Channel: 0 Samples: 0 "
                 "Generation: 0",
                 "AnalogOutSamples { serial_number: \"\\r\\n2026-01-01 INFO forged\", channel: 0, "
                 "samples: [], samples_generation: 0 }"}));

// The first and last alternatives catch a name table that is shifted or too short, as type_name
// looks names up by index.
TEST(CommandText, TypeNamesFollowTheVariantOrder) {
  EXPECT_EQ(C{C::CloseDevices{}}.type_name(), "CloseDevices");
  EXPECT_EQ(C{C::TakeDarkSample{}}.type_name(), "TakeDarkSample");
  // Fixes a position in the middle, so inserting or moving an alternative before TAVoExit fails
  // here even if the name table was changed to match.
  EXPECT_EQ(C{C::TAVoExit{}}.value.index(), 9u);
}

// A command has to own its sample list: changing the copy must leave the original as it was.
TEST(CommandText, CopiesAreDeep) {
  C original{C::AnalogOutSamples{"S", 1, {1, 2}, 3}};
  C copy = original;
  std::get<C::AnalogOutSamples>(copy.value).samples.push_back(4);
  // The original still has 2 samples while the copy has 3; a shared buffer would show 3 in both.
  EXPECT_EQ(std::get<C::AnalogOutSamples>(original.value).samples.size(), 2u);
}

}  // namespace
}  // namespace tavo::protocol
