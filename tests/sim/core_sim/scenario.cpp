/*
 * Turns scenario JSON into a checked Scenario, stopping at the first fault and reporting it with
 * its place. read_scenario loads a file and hands its text to parse_scenario, which parses
 * strictly and calls read_root; that reads the settings, then each device through read_ky or
 * read_godirect. The readers signal a fault by throwing Fault, and parse_scenario is the one place
 * that catches it and makes it the returned message. Ports can be settled only once the whole list
 * is known, so read_ky passes the requested port out separately and place_ky_sensors runs last.
 */
#include "sim/core_sim/scenario.h"

#include <fmt/format.h>
#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "sensors/ky/protocol/product_name.h"
#include "sensors/ky/protocol/product_table.h"
#include "sim/godirect_profiles.h"

namespace sim::core_sim {

namespace {

// Counted in bytes, which are also characters here because read_serial admits ASCII only.
constexpr std::size_t kMaxSerialLength = 64;
// SimulatedBus reports hub n as USB bus n + 1, so hub 15 becomes bus 16.
constexpr int kMaxHub = 15;
constexpr int kMaxPort = 127;
constexpr int kMaxKyChannels = 8;
// Above 255: a stimulator may report more outputs than channel numbers exist.
constexpr int kMaxOutputs = 300;
constexpr std::int64_t kMaxOutputBuffer = 1'000'000;
// These two defaults apply to a stimulator that omits the key; other products keep 0 for both.
constexpr std::uint32_t kDefaultOutputs = 2;
constexpr std::uint32_t kDefaultOutputBuffer = 4000;
// 2147483647 ms, a little under 25 days after the start.
constexpr std::int64_t kMaxMs = std::numeric_limits<std::int32_t>::max();

// A fault found while reading: where it is and what is wrong.
struct Fault {
  std::string text;
};

using tavo::shared::TavoSettings;

// At the root `where` is empty and the key stands alone ("devices"); deeper down the parts are
// chained, as in "devices[0].port".
std::string join(std::string_view where, std::string_view key) {
  return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

// Makes a misspelt key such as "device" a fault instead of an entry that is silently ignored.
// "comment" passes with a value of any type. The caller must have checked that `object` is a JSON
// object.
void only_keys(const Json::Value& object, std::string_view where,
               std::initializer_list<std::string_view> keys) {
  for (const auto& name : object.getMemberNames()) {
    if (name == "comment") continue;
    if (std::find(keys.begin(), keys.end(), name) == keys.end())
      throw Fault{fmt::format("{}: unknown key \"{}\"", where.empty() ? "scenario" : where, name)};
  }
}

// An absent key reads as null and so fails with the same message as a value of the wrong type. The
// result refers into `parent`, which must outlive it.
const Json::Value& object_at(const Json::Value& parent, std::string_view key,
                             std::string_view where) {
  const Json::Value& value = parent[std::string(key)];
  if (!value.isObject()) throw Fault{fmt::format("{}: must be an object", join(where, key))};
  return value;
}

// The const lookup gives null for an absent key, so a key written as null is reported as missing
// too. An empty text passes; read_serial and the firmware check in read_ky refuse it themselves.
std::string text_at(const Json::Value& parent, std::string_view key, std::string_view where) {
  const Json::Value& value = parent[std::string(key)];
  if (value.isNull()) throw Fault{fmt::format("{}: missing", join(where, key))};
  if (!value.isString()) throw Fault{fmt::format("{}: must be a text", join(where, key))};
  return value.asString();
}

// Both bounds are inclusive. An absent or null key gives nullopt, not a fault, so that each caller
// can choose a default or report the key as missing.
std::optional<std::int64_t> integer_at(const Json::Value& parent, std::string_view key,
                                       std::string_view where, std::int64_t min, std::int64_t max) {
  const Json::Value& value = parent[std::string(key)];
  if (value.isNull()) return std::nullopt;
  // The order matters: asInt64 throws an exception of the JSON library, not a Fault, for a value
  // that does not fit, so the type tests come first. 5.0 counts as whole, 1.5 does not.
  if (!value.isIntegral() || !value.isInt64() || value.asInt64() < min || value.asInt64() > max)
    throw Fault{
        fmt::format("{}: must be a whole number from {} to {}", join(where, key), min, max)};
  return value.asInt64();
}

// Starts from the built-in settings and overwrites only what the object names, so an omitted
// switch keeps its built-in value.
TavoSettings read_settings(const Json::Value& object, std::string_view where) {
  TavoSettings settings = tavo::shared::builtin_settings();
  // The table is both the list of accepted names and the way to the member each one sets. A new
  // switch needs a row here and a larger array size.
  const std::array<std::pair<std::string_view, bool TavoSettings::*>, 8> switches = {{
      {"use_bluetooth", &TavoSettings::use_bluetooth},
      {"fw_updates", &TavoSettings::fw_updates},
      {"auto_fw_update", &TavoSettings::auto_fw_update},
      {"test_fw_updates", &TavoSettings::test_fw_updates},
      {"use_dravon", &TavoSettings::use_dravon},
      {"use_libusb", &TavoSettings::use_libusb},
      {"use_usbhid", &TavoSettings::use_usbhid},
      {"use_spectrovis", &TavoSettings::use_spectrovis},
  }};
  for (const auto& name : object.getMemberNames()) {
    if (name == "comment") continue;
    const auto found = std::find_if(switches.begin(), switches.end(),
                                    [&](const auto& s) { return s.first == name; });
    if (found == switches.end())
      throw Fault{fmt::format("{}: unknown setting \"{}\"", where, name)};
    const Json::Value& value = object[name];
    if (!value.isBool()) throw Fault{fmt::format("{}: must be true or false", join(where, name))};
    // Writes through the member pointer of the matching row: "use_usbhid" sets
    // settings.use_usbhid.
    settings.*(found->second) = value.asBool();
  }
  return settings;
}

// Compares explicit ASCII ranges, so the result does not depend on the locale and bytes above 127
// are refused. '_' and '.' are accepted for GoDirect serials only.
bool serial_character(char c, bool ky) {
  const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return alnum || c == '-' || (!ky && (c == '_' || c == '.'));
}

// Checks the form only: "KY-WOK#1" fails on the '#'. Whether a Ky serial names its product is
// checked in read_ky, and uniqueness in read_root.
std::string read_serial(const Json::Value& device, std::string_view where, bool ky) {
  std::string serial = text_at(device, "serial", where);
  const bool fits =
      !serial.empty() && serial.size() <= kMaxSerialLength &&
      std::all_of(serial.begin(), serial.end(), [ky](char c) { return serial_character(c, ky); });
  if (!fits)
    throw Fault{fmt::format("{}: \"{}\" must be 1 to {} letters, digits or '-'{}",
                            join(where, "serial"), serial, kMaxSerialLength,
                            ky ? "" : " ('_' and '.' too)")};
  return serial;
}

// Lists the codes for the fault message in table order. A row without a second code adds one
// entry, so no empty item appears between commas.
std::string product_codes() {
  std::string codes;
  for (const auto& row : tavo::sensors::ky::wire::product_table()) {
    if (!codes.empty()) codes += ", ";
    codes += row.code;
    if (!row.second_code.empty())
      fmt::format_to(std::back_inserter(codes), ", {}", row.second_code);
  }
  return codes;
}

std::string model_codes() {
  std::string codes;
  for (const auto& profile : godirect_profiles()) {
    if (!codes.empty()) codes += ", ";
    codes += profile.order_code;
  }
  return codes;
}

// Gives at least one stay. Each stay must start no earlier than the previous one ends, which keeps
// the result sorted and free of overlap without a sort.
std::vector<PluggedSpan> read_plugged(const Json::Value& device, std::string_view where) {
  const std::string at = join(where, "plugged");
  const Json::Value& list = device["plugged"];
  // Without the key the device has the default stay: in at 0 ms and never out. An empty list is a
  // fault, not a device that never appears.
  if (list.isNull()) return {PluggedSpan{}};
  if (!list.isArray() || list.empty())
    throw Fault{fmt::format("{}: must be a list of {{\"in_ms\", \"out_ms\"}} objects", at)};
  std::vector<PluggedSpan> spans;
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const std::string item = fmt::format("{}[{}]", at, i);
    if (!list[i].isObject()) throw Fault{fmt::format("{}: must be an object", item)};
    only_keys(list[i], item, {"in_ms", "out_ms"});
    const auto in = integer_at(list[i], "in_ms", item, 0, kMaxMs);
    if (!in) throw Fault{fmt::format("{}.in_ms: missing", item)};
    const auto out = integer_at(list[i], "out_ms", item, 0, kMaxMs);
    // A stay must last at least 1 ms: in 5, out 5 is refused.
    if (out && *out <= *in)
      throw Fault{fmt::format("{}.out_ms: must come after in_ms ({})", item, *in)};
    if (!spans.empty()) {
      // A stay without an end lasts until the end of the run, so only the last one may omit
      // out_ms. This test also guards the dereference of `out` below.
      if (!spans.back().out) throw Fault{fmt::format("{}: the stay before it has no out_ms", item)};
      // Touching stays are allowed: out at 1500 and in again at 1500 is an immediate replug, while
      // out at 20 and in at 10 is a fault.
      if (*in < spans.back().out->count())
        throw Fault{fmt::format("{}.in_ms: the device is still plugged in until {} ms", item,
                                spans.back().out->count())};
    }
    PluggedSpan span{std::chrono::milliseconds(*in), std::nullopt};
    if (out) span.out = std::chrono::milliseconds(*out);
    spans.push_back(span);
  }
  return spans;
}

// Here an absent key and an empty list both mean no garbage. Unlike stays, the spans are not
// compared with each other or with the times the device is plugged in.
std::vector<GarbageSpan> read_garbage(const Json::Value& device, std::string_view where) {
  const std::string at = join(where, "garbage");
  const Json::Value& list = device["garbage"];
  if (list.isNull()) return {};
  if (!list.isArray())
    throw Fault{fmt::format("{}: must be a list of {{\"from_ms\", \"to_ms\"}} objects", at)};
  std::vector<GarbageSpan> spans;
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const std::string item = fmt::format("{}[{}]", at, i);
    if (!list[i].isObject()) throw Fault{fmt::format("{}: must be an object", item)};
    only_keys(list[i], item, {"from_ms", "to_ms"});
    const auto from = integer_at(list[i], "from_ms", item, 0, kMaxMs);
    if (!from) throw Fault{fmt::format("{}.from_ms: missing", item)};
    const auto to = integer_at(list[i], "to_ms", item, 0, kMaxMs);
    if (to && *to <= *from)
      throw Fault{fmt::format("{}.to_ms: must come after from_ms ({})", item, *from)};
    GarbageSpan span{std::chrono::milliseconds(*from), std::nullopt};
    if (to) span.to = std::chrono::milliseconds(*to);
    spans.push_back(span);
  }
  return spans;
}

void read_outputs(const Json::Value& device, std::string_view where,
                  const tavo::sensors::ky::wire::ProductEntry& row, KyScenarioDevice& ky) {
  if (!row.is_stimulator()) {
    // Tests for presence, not value, so even a null or 0 is refused on a product without outputs.
    for (const char* key : {"outputs", "output_buffer"}) {
      if (device.isMember(key))
        throw Fault{
            fmt::format("{}: only the stimulator JQ-MAF has analogue outputs", join(where, key))};
    }
    return;
  }
  // Zero outputs is accepted but the buffer is at least 1, so a stimulator never has both at 0.
  // SimulatedBus::plug_in relies on that to recognise one.
  ky.outputs = static_cast<std::uint32_t>(
      integer_at(device, "outputs", where, 0, kMaxOutputs).value_or(kDefaultOutputs));
  ky.output_buffer =
      static_cast<std::uint32_t>(integer_at(device, "output_buffer", where, 1, kMaxOutputBuffer)
                                     .value_or(kDefaultOutputBuffer));
}

// `port` receives the requested port, or nullopt if none was given. Until place_ky_sensors runs,
// the returned device still holds the default port 1.
ScenarioDevice read_ky(const Json::Value& device, std::string_view where,
                       std::optional<std::int64_t>& port) {
  only_keys(device, where,
            {"type", "product", "serial", "firmware", "hub", "port", "samples", "channels",
             "outputs", "output_buffer", "plugged", "garbage"});
  KyScenarioDevice ky;
  ky.product = text_at(device, "product", where);
  const auto* row = tavo::sensors::ky::wire::find_product(ky.product);
  // A code with the "ZRN-" prefix is refused here whatever the lookup returns; the prefix belongs
  // in the serial number only.
  if (!row || ky.product.starts_with("ZRN-"))
    throw Fault{fmt::format("{}: \"{}\" is not a product of the Ky product table ({})",
                            join(where, "product"), ky.product, product_codes())};
  std::string serial = read_serial(device, where, true);
  // Needs the product read above. "ZRN-JQ-TIC-7" is accepted for JQ-TIC, while "KY-MEV-1" is
  // refused for KY-WOK.
  if (tavo::sensors::ky::wire::product_name_from_serial(serial) != ky.product)
    throw Fault{fmt::format(
        "{}: \"{}\" does not name the product {} (such as \"{}-00001\" or \"ZRN-{}-00001\")",
        join(where, "serial"), serial, ky.product, ky.product, ky.product)};
  // isMember separates an omitted key, which takes the default, from an explicit null, which
  // text_at reports as missing.
  ky.firmware = device.isMember("firmware") ? text_at(device, "firmware", where)
                                            : std::string(kDefaultKyFirmware);
  if (ky.firmware.empty() || ky.firmware.find('\n') != std::string::npos)
    throw Fault{fmt::format("{}: must be a version text such as \"{}\"", join(where, "firmware"),
                            kDefaultKyFirmware)};
  ky.hub = static_cast<std::uint8_t>(integer_at(device, "hub", where, 0, kMaxHub).value_or(0));
  if (device.isMember("samples")) {
    const std::string samples = text_at(device, "samples", where);
    if (samples != "text" && samples != "binary")
      throw Fault{fmt::format("{}: must be \"text\" or \"binary\"", join(where, "samples"))};
    ky.binary_samples = samples == "binary";
  }
  ky.channels = static_cast<std::uint8_t>(
      integer_at(device, "channels", where, 1, kMaxKyChannels).value_or(1));
  read_outputs(device, where, *row, ky);
  port = integer_at(device, "port", where, 1, kMaxPort);
  // A braced list is evaluated left to right, so a fault in "plugged" is reported before one in
  // "garbage".
  return ScenarioDevice{std::move(serial), ky, read_plugged(device, where),
                        read_garbage(device, where)};
}

// A GoDirect device has no hub or port, so those keys are faults here. The model must match an
// order code exactly.
ScenarioDevice read_godirect(const Json::Value& device, std::string_view where) {
  only_keys(device, where, {"type", "model", "serial", "plugged", "garbage"});
  GoDirectScenarioDevice godirect;
  godirect.model = text_at(device, "model", where);
  const auto& profiles = godirect_profiles();
  if (std::none_of(profiles.begin(), profiles.end(),
                   [&](const GoDirectProfile& p) { return p.order_code == godirect.model; }))
    throw Fault{fmt::format("{}: \"{}\" is not a GoDirect model of the simulator ({})",
                            join(where, "model"), godirect.model, model_codes())};
  std::string serial = read_serial(device, where, false);
  return ScenarioDevice{std::move(serial), godirect, read_plugged(device, where),
                        read_garbage(device, where)};
}

// Gives every Ky sensor without a port the lowest port free on its hub.
void place_ky_sensors(std::vector<ScenarioDevice>& devices,
                      const std::vector<std::optional<std::int64_t>>& ports) {
  // `ports` runs parallel to `devices`. A port counts as taken for the whole scenario, even when
  // the stays of two sensors never coincide.
  std::map<std::uint8_t, std::set<int>> taken;
  // Requested ports are reserved in a first pass, so that a sensor without one cannot be given a
  // port that a later device asks for.
  for (std::size_t i = 0; i < devices.size(); ++i) {
    auto* ky = std::get_if<KyScenarioDevice>(&devices[i].kind);
    if (!ky || !ports[i]) continue;
    if (!taken[ky->hub].insert(static_cast<int>(*ports[i])).second)
      throw Fault{fmt::format("devices[{}].port: port {} of hub {} is taken by another device", i,
                              *ports[i], ky->hub)};
    ky->port = static_cast<std::uint8_t>(*ports[i]);
  }
  for (std::size_t i = 0; i < devices.size(); ++i) {
    auto* ky = std::get_if<KyScenarioDevice>(&devices[i].kind);
    if (!ky || ports[i]) continue;
    // With port 1 of hub 0 requested, the next sensor on hub 0 gets 2, while the first on hub 3
    // gets 1. If 1 to 127 are all taken, the search stops at 128 and the check below reports it.
    int port = 1;
    while (taken[ky->hub].contains(port)) ++port;
    if (port > kMaxPort)
      throw Fault{fmt::format("devices[{}]: hub {} has no free port", i, ky->hub)};
    taken[ky->hub].insert(port);
    ky->port = static_cast<std::uint8_t>(port);
  }
}

Scenario read_root(const Json::Value& root) {
  if (!root.isObject()) throw Fault{"scenario: must be a JSON object"};
  only_keys(root, "", {"settings", "devices"});
  Scenario scenario;
  if (root.isMember("settings"))
    scenario.settings = read_settings(object_at(root, "settings", ""), "settings");
  const Json::Value& devices = root["devices"];
  // An absent or null "devices" gives a scenario without devices, and the settings read so far are
  // kept.
  if (devices.isNull()) return scenario;
  if (!devices.isArray()) throw Fault{"devices: must be a list"};
  std::vector<std::optional<std::int64_t>> ports;
  std::set<std::string> serials;
  for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
    const std::string where = fmt::format("devices[{}]", i);
    const Json::Value& device = devices[i];
    if (!device.isObject()) throw Fault{fmt::format("{}: must be an object", where)};
    const std::string type = text_at(device, "type", where);
    std::optional<std::int64_t> port;
    if (type == "ky")
      scenario.devices.push_back(read_ky(device, where, port));
    else if (type == "godirect")
      scenario.devices.push_back(read_godirect(device, where));
    else
      throw Fault{fmt::format("{}.type: \"{}\" must be \"ky\" or \"godirect\"", where, type)};
    // Pushed for GoDirect devices too, as nullopt, to keep the indices of `ports` and the device
    // list equal.
    ports.push_back(port);
    // Serials are unique across both kinds, so a Ky sensor and a GoDirect device cannot share one.
    if (!serials.insert(scenario.devices.back().serial).second)
      throw Fault{fmt::format("{}.serial: \"{}\" is the serial number of an earlier device", where,
                              scenario.devices.back().serial)};
  }
  place_ky_sensors(scenario.devices, ports);
  return scenario;
}

}  // namespace

std::expected<Scenario, std::string> parse_scenario(std::string_view json) {
  Json::CharReaderBuilder builder;
  // Strict mode also rejects comments, trailing text and duplicate keys, so a setting given twice
  // is an error instead of the last one winning.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors)) {
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) errors.pop_back();
    return std::unexpected("not valid JSON: " + errors);
  }
  try {
    return read_root(root);
  } catch (const Fault& fault) {
    return std::unexpected(fault.text);
  }
}

// An empty file opens normally and then fails in parse_scenario as invalid JSON, with the path put
// before the message.
std::expected<Scenario, std::string> read_scenario(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(fmt::format("cannot open the scenario file {}", path.string()));
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad())
    return std::unexpected(fmt::format("cannot read the scenario file {}", path.string()));
  auto scenario = parse_scenario(text.str());
  if (!scenario)
    return std::unexpected(fmt::format("scenario {}: {}", path.string(), scenario.error()));
  return scenario;
}

}  // namespace sim::core_sim
