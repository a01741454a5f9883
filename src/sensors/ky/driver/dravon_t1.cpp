/*
 * Runs the analogue outputs of a stimulator: text commands set up a channel, and binary messages
 * carry the samples. A successful start creates `out_`, the state of the one running channel;
 * arriving samples go into its cache, and each fill pass moves a batch from there to the device,
 * stores the status it reports and may ask for more through an event. The in-flight generation
 * joins the two ends, set when a request goes out and cleared when accepted samples arrive. While
 * `out_` is empty, samples and fill passes are ignored with success.
 */
#include "sensors/ky/driver/dravon_t1.h"

#include <fmt/format.h>

#include <algorithm>

#include "protocol/client_event.h"
#include "sensors/ky/driver/device_comms.h"
#include "sensors/ky/protocol/decimal.h"
#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::sensors::ky::driver {

namespace {

using protocol::KySensorError;

// A decimal answer to `inquiry`, or none when the inquiry or the number fails.
template <typename T>
std::optional<T> inquire_number(KySensor& sensor, std::string_view inquiry) {
  // Both kinds of failure become an absent value, so a fact the device does not give leaves one
  // field empty and the rest of the description can still be read.
  const auto answer = device_comms::inquire(sensor, inquiry);
  if (!answer) return std::nullopt;
  const auto value = wire::parse_decimal<T>(*answer);
  if (!value) return std::nullopt;
  return *value;
}

std::optional<std::string> inquire_text(KySensor& sensor, std::string_view inquiry) {
  auto answer = device_comms::inquire(sensor, inquiry);
  if (!answer) return std::nullopt;
  // The explicit move is needed: the returned string is a part of the local result, which a plain
  // return would copy.
  return std::move(*answer);
}

// A u32 answer; a reply that is no u32 gives CommandResponse("<what>: <why>").
KyResult<std::uint32_t> inquire_u32(KySensor& sensor, std::string_view inquiry,
                                    std::string_view what) {
  const auto answer = device_comms::inquire(sensor, inquiry);
  // A failed inquiry is passed on unchanged; `what` is added only when a reply came but did not
  // parse.
  if (!answer) return std::unexpected(answer.error());
  const auto value = wire::parse_decimal<std::uint32_t>(*answer);
  if (!value)
    return std::unexpected(BridgeError(KySensorError::CommandResponse(
        fmt::format("{}: {}", what, wire::parse_int_error_text(value.error())))));
  return *value;
}

// The channel numbers of `count` reported outputs: 1 up to at most 255.
std::uint8_t last_output_channel(KySensor& sensor, std::uint32_t count) {
  // Without the bound the cast would wrap: 300 would become 44. A count of 0 stays 0, and the
  // callers' loops, which start at 1, then do nothing.
  if (count <= kMaxOutputChannels) return static_cast<std::uint8_t>(count);
  TAVO_WARN("KySensor ({}) reports {} output channels; using channels 1 to {}", sensor.label(),
            count, kMaxOutputChannels);
  return static_cast<std::uint8_t>(kMaxOutputChannels);
}

// Serves the status query, the sample uploads and the empty poll alike, since each is answered
// with a samples status. A failed exchange and an unreadable reply both reach the caller as
// errors.
KyResult<wire::SamplesStatus> exchange_status(KySensor& sensor,
                                              std::span<const std::uint8_t> message) {
  auto reply = device_comms::transact(sensor, message);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return wire::SamplesStatus::parse(*reply);
}

// Appends to the cache what fits under its bound; the rest is dropped with a
// Warn line, which the clients receive as a log event.
void keep_samples(KySensor& sensor, AnalogOutChannel& out, std::span<const std::int16_t> samples) {
  // Uses the larger of the two sizes, so the bound still has a sensible base if the reported
  // buffer size is below the space seen at the start. All three inputs must be set before the
  // first call.
  const std::size_t bound = wire::samples_cache_bound(
      out.sampler_interval, std::max(out.sampler_buffer_size, out.initial_space));
  const std::size_t held = out.samples_cache.size();
  // The comparison keeps the unsigned subtraction from wrapping. With a bound of 1000 and 900
  // held, 150 new samples find room for 100: the first 100 are kept and the last 50 dropped, so
  // the kept signal has no gap inside it.
  const std::size_t room = held < bound ? bound - held : 0;
  const std::size_t kept = std::min(room, samples.size());
  out.samples_cache.insert(out.samples_cache.end(), samples.begin(),
                           samples.begin() + static_cast<std::ptrdiff_t>(kept));
  if (kept < samples.size())
    TAVO_WARN(
        "KySensor ({}) output channel {} holds {} samples waiting, at most {}: dropped {} of {} "
        "new samples",
        sensor.label(), out.channel, held, bound, samples.size() - kept, samples.size());
}

KyResult<void> disable_all(KySensor& sensor, std::uint8_t last) {
  // The counter is wider than `last` on purpose: at 255 an 8-bit counter would wrap to 0 and the
  // loop would never end. The first failed command ends the loop, so later channels are not sent
  // theirs.
  for (unsigned c = 1; c <= last; ++c) {
    auto done = device_comms::command(sensor, fmt::format(">out/sampler/cha{}/disable\n", c));
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return {};
}

}  // namespace

// Gives the length of the cache in place of its contents, which keeps the text short however many
// samples wait.
std::string AnalogOutChannel::text() const {
  std::string in_flight = "None";
  if (fill_request_in_flight) in_flight = fmt::format("Some({})", *fill_request_in_flight);
  return fmt::format(
      "AnalogOutChannel(channel: {}, sampler_interval: {}, status: {}, fill_request_in_flight: "
      "{}, samples_action: {}, samples_generation: {}, initial_space: {}, samples_cache_len: {})",
      channel, sampler_interval, status.text(), in_flight,
      samples_action == SamplesAction::Append ? "Append" : "Replace", samples_generation,
      initial_space, samples_cache.size());
}

// ---------------------------------------------------------------- queries

KyResult<std::uint32_t> DravonT1::query_num_channels(KySensor& sensor) {
  return inquire_u32(sensor, "?out/nachans\n", "Invalid num analog channels");
}

KyResult<std::uint32_t> DravonT1::query_buffer_size(KySensor& sensor) {
  return inquire_u32(sensor, "?out/sampler/buffersize\n", "Invalid sampler buffer size");
}

KyResult<std::uint32_t> DravonT1::query_max_line_len(KySensor& sensor) {
  return inquire_u32(sensor, "?dev/maxlinelen\n", "Invalid max line len");
}

KyResult<void> DravonT1::set_sampler_interval(KySensor& sensor, std::uint8_t channel,
                                              std::uint32_t interval) {
  auto done = device_comms::command(
      sensor, fmt::format(">out/sampler/cha{}/setinterval {}\n", channel, interval));
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

protocol::AnalogOutSamplerStatus DravonT1::query_sampler_status(KySensor& sensor) {
  // A failed count is taken as 0, which gives an empty channel list; this method has no way to
  // report an error.
  const std::uint32_t count = query_num_channels(sensor).value_or(0);
  protocol::AnalogOutSamplerStatus status;
  status.sampler_interval = inquire_number<std::uint32_t>(sensor, "?out/sampler/interval\n");
  status.sampler_interval_list = inquire_text(sensor, "?out/sampler/intervallist\n");
  status.sampler_buffer_size = inquire_number<std::uint32_t>(sensor, "?out/sampler/buffersize\n");
  const std::uint8_t last = last_output_channel(sensor, count);
  for (unsigned c = 1; c <= last; ++c) {
    // Three outcomes are kept apart: the answer "1" is enabled, any other answer is not enabled,
    // and no answer leaves the state unknown.
    const auto enabled = inquire_text(sensor, fmt::format("?out/sampler/cha{}/isenabled\n", c));
    status.channels.push_back(protocol::AnalogOutSamplerChannelStatus{
        .channel = static_cast<std::uint8_t>(c),
        .is_enabled = enabled ? std::optional<bool>(*enabled == "1") : std::nullopt});
  }
  return status;
}

// ---------------------------------------------------------------- operations

KyResult<void> DravonT1::device_static_info(KySensor& sensor, protocol::DeviceStaticInfo& info) {
  const std::uint32_t count = query_num_channels(sensor).value_or(0);
  // Holds the count as reported, while the channel list is capped: a count of 300 is stored as 300
  // with 255 entries. Code that walks the channels must therefore go by the list.
  protocol::AnalogOutStatus outputs{.num_channels = count, .channels = {}};
  const std::uint8_t last = last_output_channel(sensor, count);
  for (unsigned c = 1; c <= last; ++c) {
    // Initialisers in braces are evaluated in order, so the queries go out as gain list, gain id,
    // label and flags for one channel before the next begins.
    outputs.channels.push_back(protocol::AnalogOutChannelStatus{
        .channel = static_cast<std::uint8_t>(c),
        .gain_list = inquire_text(sensor, fmt::format("?out/cha{}/gainlist\n", c)),
        .gain_id = inquire_number<std::int32_t>(sensor, fmt::format("?out/cha{}/getgainid\n", c)),
        .label = inquire_text(sensor, fmt::format("?out/cha{}/label\n", c)),
        .flags = inquire_number<std::uint16_t>(sensor, fmt::format("?out/cha{}/flags\n", c)),
    });
  }
  info.out_analog_status = std::move(outputs);
  info.out_analog_sampler_status = query_sampler_status(sensor);
  return {};
}

KyResult<void> DravonT1::start_analog_out(
    KySensor& sensor, const std::optional<protocol::StartAnalogOutChannel>& channel) {
  // Cleared before anything can fail, so after an unsuccessful start no old channel is left to
  // accept samples or be filled.
  out_.reset();
  const auto count = query_num_channels(sensor);
  if (!count) return std::unexpected(count.error());
  const std::uint8_t last = last_output_channel(sensor, *count);
  // A start without a channel is the stop request: each output is disabled and `out_` stays empty.
  if (!channel) return disable_all(sensor, last);

  const protocol::StartAnalogOutChannel& start = *channel;
  // The device's own count decides, not the description read at set-up,
  // which may be missing or stale.
  if (start.channel < 1 || start.channel > last)
    return std::unexpected(BridgeError::InvalidParameters());
  // Visits every output, because starting one also means disabling the others. A failure here is
  // logged and the start goes on, whereas a failed interval or gain command below ends it.
  for (unsigned c = 1; c <= last; ++c) {
    const bool enable = c == start.channel;
    const auto done = device_comms::command(
        sensor, fmt::format(">out/sampler/cha{}/{}\n", c, enable ? "enable" : "disable"));
    if (!done)
      TAVO_ERROR("Failed to {} output channel {}: {}", enable ? "enable" : "disable", c,
                 util::debug_text(done.error()));
  }
  if (auto set = set_sampler_interval(sensor, start.channel, start.sampler_interval); !set)
    return set;
  auto gain = device_comms::command(
      sensor, fmt::format(">out/cha{}/setgainid {}\n", start.channel, start.gain_id));
  if (!gain) return std::unexpected(std::move(gain.error()));
  const auto max_line_len = query_max_line_len(sensor);
  if (!max_line_len) return std::unexpected(max_line_len.error());
  // The reported space serves twice: as the limit for the first append, and as `initial_space`,
  // which is kept unchanged while later replies update the status.
  const auto status =
      exchange_status(sensor, wire::status_query(wire::upload_prefix(start.channel)));
  if (!status) return std::unexpected(status.error());
  TAVO_INFO("Received initial_status from device {}", util::debug_text(*status));
  // The buffer size is the one query here that may fail without ending the start; the space just
  // reported then stands in for it.
  const std::uint32_t buffer_size = query_buffer_size(sensor).value_or(status->space);

  // Assigned only after the queries it depends on have succeeded, so a present `out_` has a line
  // length and a status from the device.
  out_ = AnalogOutChannel{
      .channel = start.channel,
      .sampler_interval = start.sampler_interval,
      .status = *status,
      .fill_request_in_flight = std::nullopt,
      .samples_action = SamplesAction::Append,
      .samples_generation = start.samples_generation,
      .initial_space = status->space,
      .samples_cache = {},
      .sampler_buffer_size = buffer_size,
      .max_line_len = *max_line_len,
  };
  // Must follow the assignment, since the cache bound is worked out from the interval and sizes
  // stored there. The samples only wait here; a fill pass uploads them.
  keep_samples(sensor, *out_, start.samples);
  return {};
}

KyResult<void> DravonT1::analog_out_samples(KySensor& sensor, SamplesAction action,
                                            std::uint8_t channel, std::uint32_t samples_generation,
                                            std::vector<std::int16_t> samples) {
  if (!out_) return {};
  if (action == SamplesAction::Replace) {
    // Replacement is checked by channel alone and takes over the given generation, whatever the
    // current one is.
    if (channel != out_->channel) return {};
    // Emptied first so that the new samples have the whole bound to themselves.
    out_->samples_cache.clear();
    keep_samples(sensor, *out_, samples);
    // Remembered until the next fill pass, which then writes over what is still queued on the
    // device as well.
    out_->samples_action = SamplesAction::Replace;
    out_->fill_request_in_flight.reset();
    out_->samples_generation = samples_generation;
    return {};
  }
  // Samples of an older generation belong to a signal that has since been replaced. If the current
  // generation is 5, samples marked 4 are ignored and those marked 5 are added. Ignored samples
  // leave the request in flight, as they do not answer it.
  if (channel != out_->channel || out_->samples_generation > samples_generation) {
    TAVO_WARN(
        "Received samples for channel {} with generation {}, but current channel is {} with "
        "generation {}. Ignoring.",
        channel, samples_generation, out_->channel, out_->samples_generation);
    return {};
  }
  // The request counts as answered, even if some samples do not fit, so the next fill pass may ask
  // again.
  out_->fill_request_in_flight.reset();
  keep_samples(sensor, *out_, samples);
  return {};
}

KyResult<void> DravonT1::fill_analog_out(KySensor& sensor, const transport::EventSender& events) {
  if (!out_) return {};
  AnalogOutChannel& out = *out_;
  const std::string serial_number = sensor.transport->sensor_id().serial_number;
  // A replacement overwrites the queue, so it may use the full size; an append must fit in the
  // space last reported. With a buffer of 1000 and 200 free, the limit is 1000 for a replacement
  // and 200 for an append.
  const std::uint32_t limit = out.samples_action == SamplesAction::Replace
                                  ? std::max(out.sampler_buffer_size, out.initial_space)
                                  : out.status.space;
  const std::size_t batch_size = std::min<std::size_t>(out.samples_cache.size(), limit);
  const std::vector<std::uint8_t> prefix = wire::upload_prefix(out.channel);
  // Samples share each message with the prefix, so the chunk size depends on the prefix length as
  // well as on the device's line length.
  const std::size_t chunk = wire::upload_chunk_size(out.max_line_len, prefix.size(), batch_size);
  // A line length with room for the header alone would never move a sample:
  // refuse the pass and keep the cache rather than spin.
  if (batch_size > 0 && chunk == 0)
    return std::unexpected(BridgeError::UnknownOrOther(fmt::format(
        "The stimulator's line length ({} bytes) leaves no room for samples", out.max_line_len)));

  std::vector<std::int16_t> batch(
      out.samples_cache.begin(),
      out.samples_cache.begin() + static_cast<std::ptrdiff_t>(batch_size));
  out.samples_cache.erase(out.samples_cache.begin(),
                          out.samples_cache.begin() + static_cast<std::ptrdiff_t>(batch_size));
  std::int64_t placement = wire::kPlacementAppend;
  if (out.samples_action == SamplesAction::Replace) {
    placement = wire::kPlacementOverwrite;
    // The replacement is used up by this pass; left in place, it would make the next pass
    // overwrite the samples queued by this one.
    out.samples_action = SamplesAction::Append;
  }
  if (batch.size() > wire::kMaxUploadSamples)
    return std::unexpected(BridgeError::UnknownOrOther("Too many samples for the stimulator"));

  std::optional<wire::SamplesStatus> last_status;
  if (batch.empty()) {
    // With nothing to upload, a message without samples is still sent, because its reply refreshes
    // the free space that limits the next append.
    auto polled = exchange_status(sensor, wire::upload_message(prefix, wire::kPlacementAppend, {}));
    if (!polled) return std::unexpected(std::move(polled.error()));
    last_status = *polled;
  } else {
    const std::span<const std::int16_t> all(batch);
    // For a batch of 250 and a chunk of 100, the parts start at 0, 100 and 200 and hold 100, 100
    // and 50 samples. The chunk is above zero here, as the check above has refused zero for a
    // non-empty batch, so the loop advances.
    for (std::size_t at = 0; at < all.size(); at += chunk) {
      const auto part = all.subspan(at, std::min(chunk, all.size() - at));
      auto status = exchange_status(sensor, wire::upload_message(prefix, placement, part));
      if (!status) return std::unexpected(std::move(status.error()));
      last_status = *status;
      // Only the first part may overwrite; the following parts must append, or each would replace
      // the one before it.
      placement = wire::kPlacementAppend;
    }
  }
  // Both branches have set the value by now: the poll directly, and the loop because a non-empty
  // batch sends at least one part. The last reply counts, as it reflects the whole batch.
  out.status = *last_status;

  // Computed after the batch has left the cache, so the request is based on what still waits here.
  const std::uint32_t want = wire::refill_request(out.sampler_interval, out.samples_cache.size());
  // An empty optional differs from any generation, so a request goes out when none is pending or
  // the pending one is for another generation. Without this test, each pass would repeat the
  // request until samples arrived.
  if (want != 0 && out.fill_request_in_flight != out.samples_generation) {
    out.fill_request_in_flight = out.samples_generation;
    auto request = protocol::ClientEvent::ok(protocol::OkEvent::FillAnalogOutSamples{
        .serial_number = serial_number, .channel = out.channel, .num_samples = want});
    if (!events.send(std::move(request))) return std::unexpected(BridgeError::WebsocketError());
  }
  return {};
}

std::optional<std::string> DravonT1::analog_out_info() const {
  if (!out_) return std::nullopt;
  return out_->text();
}

}  // namespace tavo::sensors::ky::driver
