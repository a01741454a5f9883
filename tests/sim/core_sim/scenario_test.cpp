/*
 * Tests the scenario reader through its two public functions. One test compares a full scenario
 * field by field, one covers the empty object, one runs a table of faulty inputs against the start
 * of their messages, and the last reads a file that does not exist. Except for that last test, the
 * JSON is given inline, so no files are needed.
 */
#include "sim/core_sim/scenario.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace sim::core_sim {
namespace {

using std::chrono::milliseconds;

// Covers both device kinds and most optional keys in one scenario: given and default firmware,
// given and assigned ports, touching stays, and a garbage span without an end. The "comment" at
// the top must be ignored. The second and third devices omit "plugged" and must come out with the
// single default stay.
TEST(ScenarioTest, ReadsDevicesTimesAndSettings) {
  const auto scenario = parse_scenario(R"({
    "comment": "two Ky sensors and a belt",
    "settings": {"use_usbhid": true, "fw_updates": false},
    "devices": [
      {"type": "ky", "product": "KY-WOK", "serial": "KY-WOK-00001", "port": 1,
       "plugged": [{"in_ms": 0, "out_ms": 1500}, {"in_ms": 1500}]},
      {"type": "ky", "product": "JQ-TIC", "serial": "ZRN-JQ-TIC-7", "firmware": "2.0.1"},
      {"type": "ky", "product": "JQ-MAF", "serial": "JQ-MAF-1", "hub": 3,
       "samples": "binary", "channels": 3},
      {"type": "godirect", "model": "GDX-RB", "serial": "0K1001D7",
       "plugged": [{"in_ms": 250, "out_ms": 900}],
       "garbage": [{"from_ms": 300, "to_ms": 400}, {"from_ms": 800}]}
    ]})");
  ASSERT_TRUE(scenario) << scenario.error();
  // The reader starts from builtin_settings(), but the expected value starts from a
  // default-constructed TavoSettings. The comparison therefore also requires the two to agree on
  // every setting not changed here.
  tavo::shared::TavoSettings settings;
  settings.use_usbhid = true;
  settings.fw_updates = false;
  EXPECT_EQ(scenario->settings, settings);
  // The Ky values are positional: product, firmware, hub, port, binary samples, channels, outputs,
  // output buffer. JQ-MAF expects 2 outputs and a buffer of 4000 although the JSON names neither,
  // because those are the stimulator's defaults; the other two sensors keep 0 for both. A new
  // field in the middle of KyScenarioDevice would shift these values.
  const std::vector<ScenarioDevice> expected = {
      {"KY-WOK-00001",
       KyScenarioDevice{"KY-WOK", "1.4.400", 0, 1},
       {{milliseconds(0), milliseconds(1500)}, {milliseconds(1500), std::nullopt}},
       {}},
      // The lowest port left on its hub.
      {"ZRN-JQ-TIC-7", KyScenarioDevice{"JQ-TIC", "2.0.1", 0, 2}, {PluggedSpan{}}, {}},
      {"JQ-MAF-1",
       KyScenarioDevice{"JQ-MAF", "1.4.400", 3, 1, true, 3, 2, 4000},
       {PluggedSpan{}},
       {}},
      {"0K1001D7",
       GoDirectScenarioDevice{"GDX-RB"},
       {{milliseconds(250), milliseconds(900)}},
       {{milliseconds(300), milliseconds(400)}, {milliseconds(800), std::nullopt}}},
  };
  EXPECT_EQ(scenario->devices, expected);
}

// Both top-level keys are optional. SimSetup without a scenario file starts from the same state, a
// default-constructed Scenario.
TEST(ScenarioTest, AnEmptyScenarioHasNoDevicesAndTheBuiltInSettings) {
  const auto scenario = parse_scenario("{}");
  ASSERT_TRUE(scenario) << scenario.error();
  EXPECT_TRUE(scenario->devices.empty());
  EXPECT_EQ(scenario->settings, tavo::shared::builtin_settings());
}

// Each input must be refused with a message that starts with the given text. Reading stops at the
// first fault, so an input has to be right in everything checked before the fault it is meant to
// show; that is why the port and serial cases carry complete devices.
TEST(ScenarioTest, FaultsAreNamedWithTheirPlace) {
  // Some expected texts stop early, where the rest comes from the JSON library or from a long list
  // of codes. Those ending in "(KY-WOK, " and "(GDX-RB, " also fix the first entry of the product
  // table and of the profile list, so reordering either breaks this test. The pairs at the limits
  // show which side is refused: hub 16, channels 9, buffer 0, and an end equal to its start.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"devices": [)", "not valid JSON: "},
      {R"([])", "scenario: must be a JSON object"},
      {R"({"device": []})", "scenario: unknown key \"device\""},
      {R"({"settings": {"use_hid": true}})", "settings: unknown setting \"use_hid\""},
      {R"({"settings": {"use_usbhid": 1}})", "settings.use_usbhid: must be true or false"},
      {R"({"devices": {}})", "devices: must be a list"},
      {R"({"devices": [{"product": "KY-WOK"}]})", "devices[0].type: missing"},
      {R"({"devices": [{"type": "ky", "product": "KY-WOK", "serial": "KY-WOK-1", "samples": "hex"}]})",
       "devices[0].samples: must be \"text\" or \"binary\""},
      {R"({"devices": [{"type": "ky", "product": "KY-WOK", "serial": "KY-WOK-1", "outputs": 1}]})",
       "devices[0].outputs: only the stimulator JQ-MAF has analogue outputs"},
      {R"({"devices": [{"type": "ky", "product": "JQ-MAF", "serial": "JQ-MAF-1", "output_buffer": 0}]})",
       "devices[0].output_buffer: must be a whole number from 1 to 1000000"},
      {R"({"devices": [{"type": "ky", "product": "KY-WOK", "serial": "KY-WOK-1", "channels": 9}]})",
       "devices[0].channels: "},
      {R"({"devices": [{"type": "usb"}]})",
       "devices[0].type: \"usb\" must be \"ky\" or \"godirect\""},
      {R"({"devices": [{"type": "ky", "product": "KY-ZZZ", "serial": "KY-ZZZ-1"}]})",
       "devices[0].product: \"KY-ZZZ\" is not a product of the Ky product table (KY-WOK, "},
      {R"({"devices": [{"type": "ky", "product": "ZRN-KY-WOK", "serial": "KY-WOK-1"}]})",
       "devices[0].product: \"ZRN-KY-WOK\" is not a product"},
      {R"({"devices": [{"type": "ky", "product": "KY-WOK", "serial": "KY-MEV-1"}]})",
       "devices[0].serial: \"KY-MEV-1\" does not name the product KY-WOK"},
      {R"({"devices": [{"type": "ky", "product": "KY-WOK", "serial": "KY-WOK#1"}]})",
       "devices[0].serial: \"KY-WOK#1\" must be 1 to 64 letters, digits or '-'"},
      {R"({"devices": [{"type": "ky", "product": "KY-WOK"}]})", "devices[0].serial: missing"},
      {R"({"devices": [{"type": "ky", "product": "KY-WOK", "serial": "KY-WOK-1", "hub": 16}]})",
       "devices[0].hub: must be a whole number from 0 to 15"},
      {R"({"devices": [{"type": "ky", "product": "KY-WOK", "serial": "KY-WOK-1", "port": 1},
                       {"type": "ky", "product": "KY-WOK", "serial": "KY-WOK-2", "port": 1}]})",
       "devices[1].port: port 1 of hub 0 is taken by another device"},
      {R"({"devices": [{"type": "ky", "product": "KY-WOK", "serial": "KY-WOK-1"},
                       {"type": "godirect", "model": "GDX-RB", "serial": "KY-WOK-1"}]})",
       "devices[1].serial: \"KY-WOK-1\" is the serial number of an earlier device"},
      {R"({"devices": [{"type": "godirect", "model": "GDX-XX", "serial": "A1"}]})",
       "devices[0].model: \"GDX-XX\" is not a GoDirect model of the simulator (GDX-RB, "},
      {R"({"devices": [{"type": "godirect", "model": "GDX-RB", "serial": "A1", "hub": 1}]})",
       "devices[0]: unknown key \"hub\""},
      {R"({"devices": [{"type": "godirect", "model": "GDX-RB", "serial": "A1", "plugged": []}]})",
       "devices[0].plugged: must be a list of"},
      {R"({"devices": [{"type": "godirect", "model": "GDX-RB", "serial": "A1",
                        "plugged": [{"out_ms": 5}]}]})",
       "devices[0].plugged[0].in_ms: missing"},
      {R"({"devices": [{"type": "godirect", "model": "GDX-RB", "serial": "A1",
                        "plugged": [{"in_ms": -1}]}]})",
       "devices[0].plugged[0].in_ms: must be a whole number from 0 to 2147483647"},
      {R"({"devices": [{"type": "godirect", "model": "GDX-RB", "serial": "A1",
                        "plugged": [{"in_ms": 1.5}]}]})",
       "devices[0].plugged[0].in_ms: must be a whole number"},
      {R"({"devices": [{"type": "godirect", "model": "GDX-RB", "serial": "A1",
                        "plugged": [{"in_ms": 5, "out_ms": 5}]}]})",
       "devices[0].plugged[0].out_ms: must come after in_ms (5)"},
      {R"({"devices": [{"type": "godirect", "model": "GDX-RB", "serial": "A1",
                        "plugged": [{"in_ms": 0}, {"in_ms": 10}]}]})",
       "devices[0].plugged[1]: the stay before it has no out_ms"},
      {R"({"devices": [{"type": "godirect", "model": "GDX-RB", "serial": "A1",
                        "plugged": [{"in_ms": 0, "out_ms": 20}, {"in_ms": 10}]}]})",
       "devices[0].plugged[1].in_ms: the device is still plugged in until 20 ms"},
      {R"({"settings": {"use_usbhid": true, "use_usbhid": false}})", "not valid JSON: "},
      {R"({"devices": [{"type": "ky", "product": "KY-WOK", "serial": "KY-WOK-1", "garbage": {}}]})",
       "devices[0].garbage: must be a list of {\"from_ms\", \"to_ms\"} objects"},
      {R"({"devices": [{"type": "godirect", "model": "GDX-RB", "serial": "A1",
                        "garbage": [{"to_ms": 5}]}]})",
       "devices[0].garbage[0].from_ms: missing"},
      {R"({"devices": [{"type": "godirect", "model": "GDX-RB", "serial": "A1",
                        "garbage": [{"from_ms": 5, "to_ms": 5}]}]})",
       "devices[0].garbage[0].to_ms: must come after from_ms (5)"},
      {R"({"devices": [{"type": "godirect", "model": "GDX-RB", "serial": "A1",
                        "garbage": [{"from_ms": 0, "in_ms": 1}]}]})",
       "devices[0].garbage[0]: unknown key \"in_ms\""},
  };
  for (const auto& [json, message] : cases) {
    const auto scenario = parse_scenario(json);
    // Stops the whole test if an input is accepted, since error() may not be called on a scenario
    // that holds a value. A wrong message below only marks a failure and lets the remaining cases
    // run.
    ASSERT_FALSE(scenario) << json;
    EXPECT_TRUE(scenario.error().starts_with(message)) << json << "\n  gave: " << scenario.error();
  }
}

// Depends on no file of this name being in the temporary directory. The whole message is compared,
// which also shows that a file that cannot be opened is reported without the "scenario <path>:"
// prefix used for faults in the content.
TEST(ScenarioTest, AFileThatCannotBeReadIsNamed) {
  const auto missing = std::filesystem::temp_directory_path() / "no-such-scenario-file.json";
  const auto scenario = read_scenario(missing);
  ASSERT_FALSE(scenario);
  EXPECT_EQ(scenario.error(), "cannot open the scenario file " + missing.string());
}

}  // namespace
}  // namespace sim::core_sim
