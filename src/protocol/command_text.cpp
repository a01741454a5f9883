// Display and debug texts of commands and their nested records.
#include "protocol/command.h"
#include "util/debug_text.h"
#include "util/overloaded.h"

namespace tavo::protocol {

namespace {

// Taking std::uint64_t lets the u8 channel, the u32 generation and the list lengths share one
// path. It suits unsigned values only: a negative one would wrap to a huge number.
void append_number(std::string& out, std::uint64_t n) { util::append_int(out, n); }

// A client's text inside a display text: as written, except that control
// characters take their debug escapes (\n, \r, \t, \0, \u{1b}), so the text
// stays on one line and cannot forge further log lines.
void append_display_text(std::string& out, std::string_view text) {
  // Start of the stretch of plain bytes not yet written. For "a\nb" the loop writes "a" at index
  // 1, moves the start to 2 and adds the escape; the "b" is left for the append after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, bytes from 0x80 up are negative where char is signed, and the test below
    // would escape each byte of a UTF-8 character.
    const auto c = static_cast<unsigned char>(text[i]);
    // Quotes and backslashes pass unchanged, which is where this text differs from the debug form.
    if (c >= 0x20 && c != 0x7F) continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    util::append_escape(out, c);
  }
  // Writes the whole text when nothing was escaped. After a final control character the start
  // equals the size, for which substr returns an empty view and does not throw.
  out.append(text.substr(run));
}

// The display text of the sample-carrying variants after their name.
template <typename V>
void append_samples_summary(std::string& out, const V& v) {
  // Needs the four members used here, which AnalogOutSamples and Stimulate share. Only the number
  // of samples is written, so the line stays short for a list of millions.
  append_display_text(out, v.serial_number);
  out.append(" Channel: ");
  append_number(out, v.channel);
  out.append(" Samples: ");
  append_number(out, v.samples.size());
  out.append(" Generation: ");
  append_number(out, v.samples_generation);
}

// The debug counterpart of the summary above: it lists each sample, so its length grows with the
// list.
template <typename V>
void debug_samples_variant(std::string& out, std::string_view name, const V& v) {
  util::DebugRecord(out, name)
      .field("serial_number", v.serial_number)
      .field("channel", v.channel)
      .field("samples", v.samples)
      .field("samples_generation", v.samples_generation);
}

}  // namespace

// Writes the bare name without quotes, as in Drivers { command: DetectInstalled }.
void fmt_debug(std::string& out, DriverCommand command) {
  out.append(driver_command_name(command));
}

void ChannelMode::fmt_debug(std::string& out) const {
  util::DebugRecord(out, "ChannelMode")
      .field("channel", channel)
      .field("gain_id", gain_id)
      .field("ac_coupling", ac_coupling);
}

// Has the layout of fmt_debug below, with the sample count in place of the list: {-1, 2, 3}
// becomes "samples: 3". A field added to one should be added to the other.
void StartAnalogOutChannel::fmt_summary(std::string& out) const {
  out.append("StartAnalogOutChannel { channel: ");
  append_number(out, channel);
  out.append(", sampler_interval: ");
  append_number(out, sampler_interval);
  out.append(", samples: ");
  append_number(out, samples.size());
  out.append(", gain_id: ");
  append_number(out, gain_id);
  out.append(", samples_generation: ");
  append_number(out, samples_generation);
  out.append(" }");
}

void StartAnalogOutChannel::fmt_debug(std::string& out) const {
  util::DebugRecord(out, "StartAnalogOutChannel")
      .field("channel", channel)
      .field("sampler_interval", sampler_interval)
      .field("samples", samples)
      .field("gain_id", gain_id)
      .field("samples_generation", samples_generation);
}

void SensorStartCommand::fmt_debug(std::string& out) const {
  util::DebugRecord(out, "SensorStartCommand")
      .field("serial_number", serial_number)
      .field("sample_period_us", sample_period_us)
      .field("device_mode", device_mode)
      .field("analog_out_channel", analog_out_channel);
}

// Looks the name up by the index of the held alternative, so kCommandNames must keep the order of
// the variant's types. Moving one without the other would label commands wrongly.
std::string_view Command::type_name() const { return kCommandNames[value.index()]; }

// Three variants get a short form here; the others fall through to the debug text. Output is
// appended, so the caller's string keeps what it already holds.
void Command::fmt(std::string& out) const {
  std::visit(util::Overloaded{
                 [&](const StartSampling& v) {
                   out.append("StartSampling: [");
                   bool first = true;
                   for (const SensorStartCommand& sensor : v.sensors) {
                     if (!first) out.append(", ");
                     first = false;
                     append_display_text(out, sensor.serial_number);
                     // A sensor without analogue output shows its serial number alone; its period
                     // and device mode appear only in the debug text.
                     if (sensor.analog_out_channel) {
                       out.append(" (");
                       sensor.analog_out_channel->fmt_summary(out);
                       out.push_back(')');
                     }
                   }
                   out.push_back(']');
                 },
                 [&](const AnalogOutSamples& v) {
                   out.append("AnalogOutSamples: ");
                   append_samples_summary(out, v);
                 },
                 [&](const Stimulate& v) {
                   out.append("Stimulate: ");
                   append_samples_summary(out, v);
                 },
                 [&](const auto&) { fmt_debug(out); },
             },
             value);
}

void Command::fmt_debug(std::string& out) const {
  const std::string_view name = type_name();
  // Generic because the serial number is a plain string in some variants and an optional in
  // others: "S" in the first case, Some("W") or None in the second.
  auto serial_only = [&](const auto& v) {
    util::DebugRecord(out, name).field("serial_number", v.serial_number);
  };
  // A new variant with fields needs its own arm. Without one it still compiles, but the catch-all
  // at the end prints its name and drops the fields.
  std::visit(
      util::Overloaded{
          [&](const CloseDevice& v) { serial_only(v); },
          [&](const Connect& v) { serial_only(v); },
          [&](const StartSampling& v) { util::DebugRecord(out, name).field("sensors", v.sensors); },
          [&](const ConfigureDevice& v) {
            util::DebugRecord(out, name)
                .field("serial_number", v.serial_number)
                .field("sample_period_us", v.sample_period_us)
                .field("device_mode", v.device_mode);
          },
          [&](const RestartDevice& v) { serial_only(v); },
          [&](const Drivers& v) { util::DebugRecord(out, name).field("command", v.command); },
          [&](const ZeroInputs& v) { serial_only(v); },
          [&](const AnalogOutSamples& v) { debug_samples_variant(out, name, v); },
          [&](const Stimulate& v) { debug_samples_variant(out, name, v); },
          [&](const GoDirectModesInfo& v) { serial_only(v); },
          [&](const SpecCalibrate& v) { serial_only(v); },
          [&](const SpecWarmupStatus& v) { serial_only(v); },
          [&](const TakeDarkSample& v) { serial_only(v); },
          // The seven variants without fields.
          [&](const auto&) { out.append(name); },
      },
      value);
}

}  // namespace tavo::protocol
