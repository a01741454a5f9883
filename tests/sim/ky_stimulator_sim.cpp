/*
 * Plays queued output samples on simulated time and answers the text commands and binary uploads
 * that control them. Nothing runs in the background: `reply`, `upload`, `stop` and `advance` first
 * bring playback up to the `now` they are given through `play_locked`, then act on the resulting
 * queues. Uploads fill a channel's `waiting` queue, playback drains it after `start`, and a queue
 * that runs dry leaves a time-stamped line in `outbox_` until `advance` collects it. One mutex
 * guards all of this state, and the `_locked` helpers expect it to be held.
 */
#include "sim/ky_stimulator_sim.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "sim/ky_replies.h"

namespace sim {

namespace {

using ky_replies::ok;
using ky_replies::unknown;
using ky_replies::value;

constexpr std::string_view kUploadStart = ">out/sampler/cha";
constexpr std::string_view kUploadEnd = "/samples\n";
// Keeps channel numbers within the `std::uint8_t` that uploads and the inspection methods use.
constexpr std::size_t kMaxNumbered = 255;
// Played samples kept for inspection per channel; later ones are only counted.
constexpr std::size_t kPlayedKept = 1'000'000;
// Uploads kept for inspection; later ones are answered but not kept.
constexpr std::size_t kUploadsKept = 100'000;

// Accepts the text only if all of it is digits: "12" gives 12, while "", "12x", "-1" and values
// beyond 64 bits give nullopt.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

std::optional<std::int64_t> signed_number(std::string_view text) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// "<channel><rest>" after `prefix`: the channel number and the rest.
std::optional<std::pair<std::uint64_t, std::string_view>> channel_and_rest(
    std::string_view text, std::string_view prefix) {
  // The slash stays in the rest: "?out/cha2/gainlist" with prefix "?out/cha" gives 2 and
  // "/gainlist". A missing slash or a non-numeric channel gives nullopt.
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto channel = whole_number(text.substr(0, slash));
  if (!channel) return std::nullopt;
  return std::pair{*channel, text.substr(slash)};
}

// Little-endian, from the last byte down: {0x34, 0x12} gives 0x1234. Takes at most 8 bytes; with
// more, the highest would be shifted out.
std::uint64_t read_le(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) v = (v << 8) | bytes[i];
  return v;
}

}  // namespace

// `channels_` and `interval_us_` are computed from `config_`, so `config_` has to be initialised
// before them.
KyStimulatorSim::KyStimulatorSim(KyStimulatorConfig config)
    : config_(std::move(config)),
      channels_(std::min<std::size_t>(config_.channels, kMaxNumbered)),
      interval_us_(config_.interval_us) {}

// Channel numbers on the wire start at 1, so 0 and numbers past the end give null.
KyStimulatorSim::Channel* KyStimulatorSim::channel_locked(std::uint64_t number) {
  if (number == 0 || number > channels_.size()) return nullptr;
  return &channels_[number - 1];
}

// Three outcomes differ: nullopt means the line is not for the output, an empty list means it is
// recognised but gets no answer, and `unknown()` rejects an output line that matches nothing.
std::optional<std::vector<std::string>> KyStimulatorSim::reply(std::string_view line, Time now) {
  std::lock_guard lock(mutex_);
  if (!line.ends_with('\n')) return std::nullopt;
  const std::string_view text = line.substr(0, line.size() - 1);
  if (text == "?dev/maxlinelen") return value(std::to_string(config_.max_line_len));
  if (!text.starts_with("?out/") && !text.starts_with(">out/")) return std::nullopt;
  // Plays what is already due before the command changes anything, so a disable or a new interval
  // does not affect samples whose time has passed.
  play_locked(now);

  if (text == "?out/nachans") return value(std::to_string(config_.channels));
  if (text == "?out/sampler/interval") return value(std::to_string(interval_us_));
  if (text == "?out/sampler/intervallist") return value(config_.interval_list);
  if (text == "?out/sampler/buffersize") {
    if (!config_.reports_buffer_size) return std::vector<std::string>{};
    return value(std::to_string(config_.buffer_size));
  }
  if (const auto sampler = channel_and_rest(text, "?out/sampler/cha")) {
    Channel* channel = channel_locked(sampler->first);
    if (!channel || sampler->second != "/isenabled") return unknown();
    return value(channel->enabled ? "1" : "0");
  }
  if (const auto sampler = channel_and_rest(text, ">out/sampler/cha")) {
    Channel* channel = channel_locked(sampler->first);
    if (!channel) return unknown();
    const std::string_view what = sampler->second;
    if (what == "/enable" || what == "/disable") {
      channel->enabled = what == "/enable";
      return ok();
    }
    if (what.starts_with("/setinterval ")) {
      const auto interval = whole_number(what.substr(13));
      // Zero is refused because `play_locked` divides by the interval. The command names one
      // channel, but the interval is shared by all of them.
      if (!interval || *interval == 0 || *interval > UINT32_MAX) return unknown();
      interval_us_ = static_cast<std::uint32_t>(*interval);
      return ok();
    }
    return unknown();
  }
  if (const auto output = channel_and_rest(text, "?out/cha")) {
    const Channel* channel = channel_locked(output->first);
    if (!channel) return unknown();
    const std::string_view what = output->second;
    if (what == "/gainlist") return value(config_.gain_list);
    if (what == "/getgainid") return value(std::to_string(channel->gain_id));
    if (what == "/label") return value(fmt::format("Output {}", output->first));
    if (what == "/flags") return value(std::to_string(output->first == 1 ? 1 : 0));
    return unknown();
  }
  if (const auto output = channel_and_rest(text, ">out/cha")) {
    Channel* channel = channel_locked(output->first);
    if (!channel || !output->second.starts_with("/setgainid ")) return unknown();
    const auto gain = signed_number(output->second.substr(11));
    if (!gain || *gain < INT32_MIN || *gain > INT32_MAX) return unknown();
    channel->gain_id = static_cast<std::int32_t>(*gain);
    return ok();
  }
  return unknown();
}

// Looks only at the text up to the first newline, since the binary part after it may contain any
// byte, newlines included.
bool KyStimulatorSim::is_upload(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) return false;
  const std::string_view line = text.substr(0, newline + 1);
  return line.starts_with(kUploadStart) && line.ends_with(kUploadEnd);
}

// Call only when `is_upload` accepted the bytes: the offsets below rely on the newline, prefix and
// suffix being there. After the text line come a zero byte, a 2-byte count, an 8-byte placement
// and 2 bytes per sample.
std::vector<std::string> KyStimulatorSim::upload(std::span<const std::uint8_t> bytes, Time now) {
  std::lock_guard lock(mutex_);
  play_locked(now);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t line_end = text.find('\n') + 1;
  const std::vector<std::string> bad = {"^bad samples message\n"};

  Upload up;
  up.bytes.assign(bytes.begin(), bytes.end());
  const auto number = whole_number(
      text.substr(kUploadStart.size(), line_end - kUploadStart.size() - kUploadEnd.size()));
  Channel* channel = number ? channel_locked(*number) : nullptr;
  if (!channel) return unknown();
  up.channel = static_cast<std::uint8_t>(*number);
  if (bytes.size() < line_end + 3 || bytes[line_end] != 0x00) return bad;
  up.count = static_cast<std::uint16_t>(read_le(bytes.subspan(line_end + 1, 2)));
  const std::size_t header_end = line_end + 3;
  // The size must match exactly: a count of 2 needs 3 + 8 + 4 = 15 bytes after the line. The one
  // exception is a count of 0 that ends after the count, which changes nothing and just returns
  // the status.
  const std::size_t with_placement = header_end + 8 + 2 * std::size_t{up.count};
  if (bytes.size() == with_placement) {
    up.placement = static_cast<std::int64_t>(read_le(bytes.subspan(header_end, 8)));
  } else if (!(up.count == 0 && bytes.size() == header_end)) {
    return bad;
  }
  for (std::size_t i = 0; i < up.count; ++i)
    up.samples.push_back(
        static_cast<std::int16_t>(read_le(bytes.subspan(header_end + 8 + 2 * i, 2))));
  // Stored before the length, placement and space checks, so uploads refused by those can still be
  // inspected; malformed ones returned earlier are not stored.
  if (uploads_.size() < kUploadsKept) uploads_.push_back(up);

  if (bytes.size() > config_.max_line_len) return {"^line too long\n"};
  if (up.placement && *up.placement != 0 && *up.placement != -1) return bad;
  // Placement 0 replaces the queue; -1 or no placement appends.
  const bool overwrite = up.placement == 0;
  // An overwrite is measured against an empty buffer because the old samples go away. The check
  // precedes the clear, so a refused overwrite leaves the queue intact.
  const std::size_t queued = overwrite ? 0 : channel->waiting.size();
  if (queued + up.count > config_.buffer_size) return {"^buffer full\n"};
  if (overwrite) channel->waiting.clear();
  channel->waiting.insert(channel->waiting.end(), up.samples.begin(), up.samples.end());
  // New samples re-arm the underflow report; an empty upload does not.
  if (up.count > 0) channel->underflowed = false;
  return {status_locked(*channel)};
}

// Gives the index of the next sample to play, the index just past the last queued one, and the
// free space. With 10 played, 5 waiting and a buffer of 100 the line is "<OK:10,15,95".
std::string KyStimulatorSim::status_locked(const Channel& channel) const {
  return fmt::format("<OK:{},{},{}\n", channel.next_index,
                     channel.next_index + channel.waiting.size(),
                     config_.buffer_size - channel.waiting.size());
}

void KyStimulatorSim::start(Time at) {
  std::lock_guard lock(mutex_);
  started_ = at;
  next_slot_ = 0;
}

void KyStimulatorSim::stop(Time now) {
  std::lock_guard lock(mutex_);
  // Samples due by `now` still count as played; only the remainder is discarded. `next_index`
  // survives a stop, so sample numbering continues afterwards.
  play_locked(now);
  started_.reset();
  next_slot_ = 0;
  for (auto& channel : channels_) {
    channel.waiting.clear();
    channel.underflowed = false;
  }
}

void KyStimulatorSim::power_cycle() {
  std::lock_guard lock(mutex_);
  // Fresh channels lose their gain, enabled state, numbering, queue and record of played samples;
  // the number of channels stays.
  channels_.assign(channels_.size(), Channel{});
  interval_us_ = config_.interval_us;
  started_.reset();
  next_slot_ = 0;
}

// Hands over the collected lines and empties the outbox, so each is delivered once. Lines from one
// playback step are in channel order, not necessarily time order, hence the time beside each.
std::vector<std::pair<KyStimulatorSim::Time, std::string>> KyStimulatorSim::advance(Time now) {
  std::lock_guard lock(mutex_);
  play_locked(now);
  return std::exchange(outbox_, {});
}

void KyStimulatorSim::play_locked(Time now) {
  if (!started_ || now < *started_) return;
  const auto period =
      std::chrono::duration_cast<Time::duration>(std::chrono::microseconds(interval_us_));
  // Slot 0 falls on the start itself, hence the + 1. With a 1000 µs interval and `now` 2500 µs
  // after the start, slots 0, 1 and 2 are due, so `due` is 3.
  const auto due = static_cast<std::uint64_t>((now - *started_) / period) + 1;
  if (due <= next_slot_) return;
  const std::uint64_t slots = due - next_slot_;
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    Channel& channel = channels_[i];
    // A disabled channel keeps its queue while the slots pass; they are not made up when it is
    // enabled again.
    if (!channel.enabled) continue;
    const auto take =
        static_cast<std::size_t>(std::min<std::uint64_t>(slots, channel.waiting.size()));
    for (std::size_t k = 0; k < take; ++k) {
      if (channel.played.size() < kPlayedKept) channel.played.push_back(channel.waiting.front());
      channel.waiting.pop_front();
    }
    channel.next_index += take;
    // Reported once per dry spell, until an upload brings samples.
    if (slots > take && !channel.underflowed) {
      channel.underflowed = true;
      // The time of the first slot without a sample, which may lie before `now`. With `next_slot_`
      // 1, one sample waiting and a 1000 µs interval, that is 2000 µs after the start.
      const Time dry = *started_ + period * static_cast<std::int64_t>(next_slot_ + take);
      outbox_.emplace_back(dry, fmt::format("&uunderflow ch{},{}\n", i + 1, channel.next_index));
    }
  }
  next_slot_ = due;
}

std::vector<KyStimulatorSim::Upload> KyStimulatorSim::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

// The inspection methods do not advance playback: they show the state as of the last call that
// did. Channel 0 or one out of range gives an empty, zero or false result.
std::vector<std::int16_t> KyStimulatorSim::played(std::uint8_t channel) const {
  std::lock_guard lock(mutex_);
  if (channel == 0 || channel > channels_.size()) return {};
  return channels_[channel - 1].played;
}

std::size_t KyStimulatorSim::waiting(std::uint8_t channel) const {
  std::lock_guard lock(mutex_);
  if (channel == 0 || channel > channels_.size()) return 0;
  return channels_[channel - 1].waiting.size();
}

bool KyStimulatorSim::enabled(std::uint8_t channel) const {
  std::lock_guard lock(mutex_);
  return channel != 0 && channel <= channels_.size() && channels_[channel - 1].enabled;
}

std::uint32_t KyStimulatorSim::interval_us() const {
  std::lock_guard lock(mutex_);
  return interval_us_;
}

}  // namespace sim
