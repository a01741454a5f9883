// Fuzz target: the client command reader (Command::deserialize) on one frame.
//
// Invariants: it returns a command or one message and throws nothing but
// std::bad_alloc; a refused frame's position lies inside the text and ends
// its message; an accepted command has one-line display and debug texts, and
// rendered back as object-form JSON by the event writer's value forms it
// reads again as the same command (the reader keeps only valid UTF-8 texts).
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "fuzz_driver.h"
#include "protocol/command.h"
#include "protocol/json_writer.h"
#include "util/overloaded.h"

namespace {

using tavo::protocol::ChannelMode;
using tavo::protocol::Command;
using tavo::protocol::SensorStartCommand;
using tavo::protocol::StartAnalogOutChannel;
namespace json = tavo::protocol::json;

// Every member starts with its comma, so the caller must already have written one member of the
// same object. Right after an opening brace, the output would be "{,", which is not JSON.
void key(std::string& out, std::string_view name) {
  out += ',';
  json::append_string(out, name);
  out += ':';
}

void text(std::string& out, std::string_view name, const std::string& value) {
  key(out, name);
  json::append_string(out, value);
}

// An absent value is written as an explicit null, not left out, so the round trip also requires
// the reader to turn null back into an absent value. An empty string stays distinct from that, as
// it is written as "".
void optional_text(std::string& out, std::string_view name,
                   const std::optional<std::string>& value) {
  key(out, name);
  if (value)
    json::append_string(out, *value);
  else
    json::append_null(out);
}

template <typename I>
void integer(std::string& out, std::string_view name, I value) {
  key(out, name);
  json::append_int(out, value);
}

// An empty list gives "[]". The values -1 and 20 under the name "samples" give ,"samples":[-1,20].
void samples(std::string& out, std::string_view name, const std::vector<std::int16_t>& values) {
  key(out, name);
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    json::append_int(out, values[i]);
  }
  out += ']';
}

// The members after "type", each preceded by ",".
void members(std::string& out, const Command& command) {
  // Overload resolution prefers a lambda that names the command's type to the generic one at the
  // end, which writes nothing. A command that carries fields therefore needs its own lambda here;
  // without one its fields would be missing from the JSON that is read again.
  std::visit(
      tavo::util::Overloaded{
          [&](const Command::CloseDevice& c) { text(out, "serial_number", c.serial_number); },
          [&](const Command::Connect& c) { text(out, "serial_number", c.serial_number); },
          [&](const Command::RestartDevice& c) { text(out, "serial_number", c.serial_number); },
          [&](const Command::ZeroInputs& c) { text(out, "serial_number", c.serial_number); },
          [&](const Command::GoDirectModesInfo& c) { text(out, "serial_number", c.serial_number); },
          [&](const Command::SpecCalibrate& c) {
            optional_text(out, "serial_number", c.serial_number);
          },
          [&](const Command::SpecWarmupStatus& c) {
            optional_text(out, "serial_number", c.serial_number);
          },
          [&](const Command::TakeDarkSample& c) {
            optional_text(out, "serial_number", c.serial_number);
          },
          [&](const Command::ConfigureDevice& c) {
            text(out, "serial_number", c.serial_number);
            integer(out, "sample_period_us", c.sample_period_us);
            optional_text(out, "device_mode", c.device_mode);
          },
          [&](const Command::Drivers& c) {
            key(out, "command");
            // The nested object is opened by hand because "type" is its first member, and key()
            // would put a comma before it.
            out += "{\"type\":";
            json::append_string(out, tavo::protocol::driver_command_name(c.command));
            out += '}';
          },
          [&](const Command::AnalogOutSamples& c) {
            text(out, "serial_number", c.serial_number);
            integer(out, "channel", c.channel);
            samples(out, "samples", c.samples);
            integer(out, "samples_generation", c.samples_generation);
          },
          [&](const Command::Stimulate& c) {
            text(out, "serial_number", c.serial_number);
            integer(out, "channel", c.channel);
            samples(out, "samples", c.samples);
            integer(out, "samples_generation", c.samples_generation);
          },
          [&](const Command::StartSampling& c) {
            key(out, "sensors");
            out += '[';
            // Tracks whether a separator is due: the comma goes before each element except the
            // first, so an empty list still gives "[]".
            bool first_sensor = true;
            for (const SensorStartCommand& sensor : c.sensors) {
              if (!first_sensor) out += ',';
              first_sensor = false;
              // The filler member "x" gives the commas of the following members something to
              // follow. The round trip thus also relies on the reader accepting a member it does
              // not use.
              out += "{\"x\":0";
              text(out, "serial_number", sensor.serial_number);
              integer(out, "sample_period_us", sensor.sample_period_us);
              key(out, "device_mode");
              // An absent list becomes null and a present but empty one becomes "[]", so the
              // comparison after re-reading can tell the two apart.
              if (!sensor.device_mode) {
                json::append_null(out);
              } else {
                out += '[';
                bool first_mode = true;
                for (const ChannelMode& mode : *sensor.device_mode) {
                  if (!first_mode) out += ',';
                  first_mode = false;
                  out += "{\"x\":0";
                  integer(out, "channel", mode.channel);
                  text(out, "gain_id", mode.gain_id);
                  optional_text(out, "ac_coupling", mode.ac_coupling);
                  out += '}';
                }
                out += ']';
              }
              key(out, "analog_out_channel");
              if (!sensor.analog_out_channel) {
                json::append_null(out);
              } else {
                const StartAnalogOutChannel& a = *sensor.analog_out_channel;
                out += "{\"x\":0";
                integer(out, "channel", a.channel);
                integer(out, "sampler_interval", a.sampler_interval);
                samples(out, "samples", a.samples);
                integer(out, "gain_id", a.gain_id);
                integer(out, "samples_generation", a.samples_generation);
                out += '}';
              }
              out += '}';
            }
            out += ']';
          },
          [](const auto&) {},
      },
      command.value);
}

// The type is written first, without key(), and so satisfies the comma rule for whatever members()
// adds. A command without members ends up as an object holding just its type.
std::string to_json(const Command& command) {
  std::string out = "{\"type\":";
  json::append_string(out, command.type_name());
  members(out, command);
  out += '}';
  return out;
}

// Compares the command with its own re-reading, not with the input text, so spellings that the
// reader treats alike, such as different spacing, need not survive.
void check_accepted(const Command& command) {
  std::string display, debug;
  command.fmt(display);
  command.fmt_debug(debug);
  FUZZ_CHECK(!display.empty() && !debug.empty());
  FUZZ_CHECK(display.find_first_of("\r\n") == std::string::npos, "display: %s", display.c_str());

  const std::string again = to_json(command);
  const auto reread = Command::deserialize(again);
  FUZZ_CHECK(reread.has_value(), "re-reading %s failed: %s", again.c_str(),
             reread.error().message.c_str());
  FUZZ_CHECK(*reread == command, "round trip changed %s", again.c_str());
}

void check_refused(std::string_view input, const tavo::protocol::CommandReadError& error) {
  FUZZ_CHECK(!error.message.empty());
  if (error.line == 0) return;
  const std::string suffix =
      " at line " + std::to_string(error.line) + " column " + std::to_string(error.column);
  FUZZ_CHECK(
      error.message.size() >= suffix.size() &&
          error.message.compare(error.message.size() - suffix.size(), suffix.size(), suffix) == 0,
      "%s", error.message.c_str());
  // Counting starts at 1 because text without a line break is still one line. "a\nb" gives 2, and
  // so does "a\n", which allows an error reported after the final line break.
  std::size_t lines = 1;
  for (char c : input) lines += c == '\n';
  FUZZ_CHECK(error.line <= lines, "%s", error.message.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The try block also covers the checks, whose own strings may run out of memory. Any other
  // exception type leaves the function uncaught, which the fuzzer reports as a crash.
  try {
    const auto command = Command::deserialize(input);
    if (command)
      check_accepted(*command);
    else
      check_refused(input, command.error());
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
