#include "sensors/ky/protocol/line_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sensors/ky/protocol/bin_sample_frame.h"
#include "sensors/ky/protocol/frame_plausibility.h"
#include "util/log.h"

namespace tavo::sensors::ky::wire {

// The unread bytes as at most two contiguous pieces (the ring may wrap).
struct SensorDataLineReader::Pieces {
  std::span<const std::uint8_t> first;
  std::span<const std::uint8_t> second;

  std::size_t size() const { return first.size() + second.size(); }

  std::uint8_t at(std::size_t i) const {
    return i < first.size() ? first[i] : second[i - first.size()];
  }

  // Position of the first "\n" at or after `from`.
  std::optional<std::size_t> find_newline(std::size_t from) const {
    if (from < first.size()) {
      if (const void* hit = std::memchr(first.data() + from, '\n', first.size() - from))
        return static_cast<const std::uint8_t*>(hit) - first.data();
      from = first.size();
    }
    const std::size_t offset = from - first.size();
    if (offset < second.size()) {
      if (const void* hit = std::memchr(second.data() + offset, '\n', second.size() - offset))
        return first.size() + (static_cast<const std::uint8_t*>(hit) - second.data());
    }
    return std::nullopt;
  }

  // Position of the first `byte` in [from, to), or `to`.
  std::size_t find(std::uint8_t byte, std::size_t from, std::size_t to) const {
    const std::size_t split = first.size();
    if (from < split) {
      const std::size_t stop = std::min(to, split);
      if (const void* hit = std::memchr(first.data() + from, byte, stop - from))
        return static_cast<const std::uint8_t*>(hit) - first.data();
      if (to <= split) return to;
      from = split;
    }
    if (const void* hit = std::memchr(second.data() + (from - split), byte, to - from))
      return split + (static_cast<const std::uint8_t*>(hit) - second.data());
    return to;
  }

  [[gnu::always_inline]] FrameBytes copy(std::size_t pos, std::size_t length) const {
    if (pos + length <= first.size()) {
      const auto piece = first.subspan(pos, length);
      return FrameBytes(piece.begin(), piece.end());
    }
    FrameBytes out;
    out.reserve(length);
    if (pos < first.size()) {
      const auto head = first.subspan(pos);
      out.insert(out.end(), head.begin(), head.end());
      length -= head.size();
      pos = first.size();
    }
    const auto tail = second.subspan(pos - first.size(), length);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }

  // The length that the header of a binary frame at `pos` announces (its six
  // bytes all present); read from the two count bytes alone, as
  // bin_frame_length does.
  std::size_t bin_length_at(std::size_t pos) const {
    const std::uint8_t count[2] = {at(pos + 4), at(pos + 5)};
    return kBinFrameHeaderSize + 2 * (std::size_t{count[0]} | std::size_t{count[1]} << 8);
  }
};

// What one pass of cutting found.
struct SensorDataLineReader::Cut {
  std::size_t consumed = 0;  // bytes of the frames cut
  // A frame longer than the ring that starts at `consumed`, with its length.
  std::optional<Overlong> overlong = std::nullopt;
  // While binary frames flow: what starts at `consumed` is no plausible frame.
  bool implausible = false;
  // While text sample lines flow: the binary frame header at `consumed` is
  // none this sensor sends.
  bool foreign = false;
  // The binary frame header at `consumed` is none the sensor sent: what follows
  // its end is nothing a sensor sends.
  bool refuted = false;
};

namespace {

// Whether the frame of `length` bytes at `pos` is a well-formed text sample
// line: '+', a channel character, ',' and its values.
bool text_sample_at(const auto& unread, std::size_t pos, std::size_t length) {
  return length > 3 && unread.at(pos) == '+' && unread.at(pos + 2) == ',';
}

// Whether the frame of `length` bytes at `pos` begins with `prefix`.
bool starts_with_at(const auto& unread, std::size_t pos, std::size_t length,
                    std::string_view prefix) {
  if (length < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (unread.at(pos + i) != static_cast<std::uint8_t>(prefix[i])) return false;
  return true;
}

constexpr std::string_view kSamplerStart = "&tInStart";

// The first bytes of a line that decide whether it is known text; the rest of
// a known line need only be printable.
constexpr std::size_t kLinePrefix = 64;

// Whether the bytes [from, to) of `unread` are printable text.
bool printable_between(const auto& unread, std::size_t from, std::size_t to) {
  const std::size_t split = unread.first.size();
  if (from >= to) return true;
  if (from < split && !printable_text(unread.first.subspan(from, std::min(to, split) - from)))
    return false;
  if (to <= split) return true;
  const std::size_t second_from = std::max(from, split) - split;
  return printable_text(unread.second.subspan(second_from, to - split - second_from));
}

// The same for a line among binary frames (frame_plausibility.h).
Plausible flow_line_at(const auto& unread, std::size_t pos, std::optional<std::size_t> newline,
                       std::size_t checked_to = 0) {
  const std::size_t length = newline ? *newline - pos + 1 : unread.size() - pos;
  if (length <= kLinePrefix)
    return plausible_line_in_binary_flow(unread.copy(pos, length), newline.has_value());
  if (plausible_line_in_binary_flow(unread.copy(pos, kLinePrefix), false) == Plausible::No)
    return Plausible::No;
  if (!printable_between(unread, std::max(pos + kLinePrefix, checked_to),
                         newline ? *newline : unread.size()))
    return Plausible::No;
  return newline ? Plausible::Yes : Plausible::NotYet;
}

// How far behind a binary frame of `length` bytes what follows it is judged:
// a line's deciding prefix, or what the ring holds behind the frame. Judging
// only these bytes makes the verdict the same however the reads split.
std::size_t look_behind(std::size_t length) {
  return std::min(kLinePrefix, SensorDataLineReader::kCapacity - length);
}

// Whether what follows a binary frame of `length` bytes, from `limit` of
// `unread` on, can be what a sensor sends next: the header of a binary frame
// of format 1 that fits the ring, or the start of a line of known text (an
// empty line included). NotYet while the bytes that tell are still coming;
// `idle`: the sensor paused after the last of them, so what it sent so far
// stands as it is.
Plausible follows_frame(const auto& unread, std::size_t limit, std::size_t length, bool idle) {
  const std::size_t look = look_behind(length);
  const std::size_t seen = std::min(unread.size() - limit, look);
  const Plausible undecided = idle || seen == look ? Plausible::Yes : Plausible::NotYet;
  if (seen == 0) return undecided;
  if (unread.at(limit) == kBinFrameMarker) {
    if (seen >= 2 && unread.at(limit + 1) != kBinFrameVersion) return Plausible::No;
    if (seen < kBinFrameHeaderSize) return undecided;
    return unread.bin_length_at(limit) <= SensorDataLineReader::kCapacity ? Plausible::Yes
                                                                          : Plausible::No;
  }
  const std::size_t newline = unread.find('\n', limit, limit + seen);
  const bool whole = newline < limit + seen;
  const Plausible line =
      plausible_line_in_binary_flow(unread.copy(limit, whole ? newline + 1 - limit : seen), whole);
  return line == Plausible::NotYet ? undecided : line;
}

// Lines in a row that show where the sensor's stream goes on after noise
// among binary frames, where a "\n" proves nothing: sample bytes rarely read
// as that many whole lines of known text, one right after another.
constexpr std::size_t kResyncLines = 4;

// Whether kResyncLines whole lines of known text (none empty) start at `pos`
// of `unread`, back to back; NotYet while their bytes are still coming.
Plausible line_run_at(const auto& unread, std::size_t pos) {
  for (std::size_t n = 0; n < kResyncLines; ++n) {
    if (pos >= unread.size()) return Plausible::NotYet;
    const std::uint8_t first = unread.at(pos);
    if (first == '\n' || first == kBinFrameMarker) return Plausible::No;
    const auto newline = unread.find_newline(pos);
    const Plausible line = flow_line_at(unread, pos, newline);
    if (line != Plausible::Yes) return line;
    pos = *newline + 1;
  }
  return Plausible::Yes;
}

}  // namespace

bool SensorDataLineReader::agrees(const Pieces& unread, std::size_t pos) const {
  if (unread.at(pos + 1) != kBinFrameVersion) return false;
  const std::uint32_t count =
      1 + (std::uint32_t{unread.at(pos + 4)} | std::uint32_t{unread.at(pos + 5)} << 8);
  const std::uint32_t on_channel = frame_counts_[unread.at(pos + 2)];
  return on_channel == count || (on_channel == 0 && last_count_ == count);
}

SensorDataLineReader::Cut SensorDataLineReader::cut_frames(const Pieces& unread,
                                                           std::size_t scan_from, bool idle,
                                                           const SensorLabel& label,
                                                           std::vector<KyFrame>& out) {
  const std::size_t total = unread.size();
  std::size_t pos = 0;
  // Kept in locals: the frames written to `out` could alias the members.
  bool flow = binary_flow_;
  std::size_t text_samples = text_samples_;
  const auto stop = [&](Cut cut) {
    binary_flow_ = flow;
    text_samples_ = text_samples;
    return cut;
  };
  while (pos < total) {
    std::size_t length = 0;
    const std::uint8_t first = unread.at(pos);
    if (first == kBinFrameMarker) {
      if (total - pos < kBinFrameHeaderSize) break;
      length = unread.bin_length_at(pos);
      const bool version_1 = unread.at(pos + 1) == kBinFrameVersion;
      if (flow && !version_1) return stop(Cut{.consumed = pos, .implausible = true});
      if (!flow && text_samples >= kSettledFrames && !version_1)
        return stop(Cut{.consumed = pos, .foreign = true});
      if (sampling_ && !version_1) return stop(Cut{.consumed = pos, .implausible = true});
      if (length > kCapacity)
        return stop(Cut{.consumed = pos, .overlong = Overlong{FrameForm::Binary, length}});
      if (total - pos < length) break;
      // A header like those of the sensor's frames since its start is taken
      // as it stands; any other is taken once what follows its end may be
      // what the sensor sends next.
      if (!agrees(unread, pos)) {
        const Plausible next = follows_frame(unread, pos + length, length, idle);
        if (next == Plausible::NotYet) break;
        if (next == Plausible::No) return stop(Cut{.consumed = pos, .refuted = true});
      }
      if (version_1) {
        last_count_ = 1 + static_cast<std::uint32_t>((length - kBinFrameHeaderSize) / 2);
        frame_counts_[unread.at(pos + 2)] = last_count_;
      }
    } else {
      const auto newline = unread.find_newline(std::max(pos, scan_from));
      if (!newline) {
        if ((flow || sampling_) &&
            !unfinished_line_plausible(unread, pos, std::max(pos, scan_from)))
          return stop(Cut{.consumed = pos, .implausible = true});
        break;
      }
      length = *newline - pos + 1;
      if (length > kCapacity)
        return stop(Cut{.consumed = pos, .overlong = Overlong{FrameForm::Line, length}});
      if ((flow || sampling_) && !whole_line_plausible(unread, pos, length))
        return stop(Cut{.consumed = pos, .implausible = true});
    }
    // Only a binary frame that starts the flow, the first text sample lines,
    // the sampler's start and stop lines change anything while boundaries are
    // sure.
    if (in_doubt_ || (first == kBinFrameMarker && !flow) || first == '&' || first == '#' ||
        (first == '+' && text_samples < kSettledFrames)) {
      binary_flow_ = flow;
      text_samples_ = text_samples;
      FrameNote note = FrameNote::Other;
      if (first == kBinFrameMarker)
        note = unread.at(pos + 1) == kBinFrameVersion ? FrameNote::Binary : FrameNote::OtherBinary;
      else if (text_sample_at(unread, pos, length))
        note = FrameNote::TextSample;
      else if (first == '#' || starts_with_at(unread, pos, length, kSamplerStart))
        note = FrameNote::SamplerStartOrStop;
      note_cut(first, note);
      flow = binary_flow_;
      text_samples = text_samples_;
    }
    out.push_back(classify_frame(unread.copy(pos, length), label));
    pos += length;
  }
  return stop(Cut{.consumed = pos});
}

bool SensorDataLineReader::whole_line_plausible(const Pieces& unread, std::size_t pos,
                                                std::size_t length) {
  return flow_line_at(unread, pos, pos + length - 1) == Plausible::Yes;
}

bool SensorDataLineReader::unfinished_line_plausible(const Pieces& unread, std::size_t pos,
                                                     std::size_t scan_from) {
  return flow_line_at(unread, pos, std::nullopt, scan_from) != Plausible::No;
}

namespace {

// First bytes of the frames a sensor sends: the class characters, 'S' of
// "Serial overrun error" and '~'.
bool known_frame_start(std::uint8_t byte) {
  constexpr std::string_view kStarts = "+~@#&<=^*S";
  return kStarts.find(static_cast<char>(byte)) != std::string_view::npos;
}

}  // namespace

SensorDataLineReader::SensorDataLineReader()
    : ring_(std::make_unique_for_overwrite<std::uint8_t[]>(kCapacity)) {}

SensorDataLineReader::Pieces SensorDataLineReader::unread_pieces() const {
  const std::span<const std::uint8_t> ring(ring_.get(), kCapacity);
  const std::size_t first = std::min(size_, kCapacity - head_);
  return Pieces{ring.subspan(head_, first), ring.subspan(0, size_ - first)};
}

void SensorDataLineReader::append(std::span<const std::uint8_t> bytes) {
  const std::size_t tail = (head_ + size_) % kCapacity;
  const std::size_t first = std::min(bytes.size(), kCapacity - tail);
  std::memcpy(ring_.get() + tail, bytes.data(), first);
  std::memcpy(ring_.get(), bytes.data() + first, bytes.size() - first);
  size_ += bytes.size();
}

void SensorDataLineReader::consume(std::size_t count) {
  if (count > 0) after_newline_ = ring_[(head_ + count - 1) % kCapacity] == '\n';
  size_ -= count;
  taken_ += count;
  head_ = size_ == 0 ? 0 : (head_ + count) % kCapacity;
  // What was scanned belongs to the frame that was at the front.
  if (count > 0) scanned_ = overtake_scan_ = 0;
}

std::size_t SensorDataLineReader::discard_unread() {
  const std::size_t discarded = size_;
  if (size_ > 0) after_newline_ = ring_[(head_ + size_ - 1) % kCapacity] == '\n';
  taken_ += size_;
  head_ = size_ = scanned_ = overtake_scan_ = 0;
  return discarded;
}

std::size_t SensorDataLineReader::clear() {
  text_samples_ = 0;
  text_resync_ = false;
  frame_counts_.fill(0);
  last_count_ = 0;
  sampling_ = false;
  return discard_unread();
}

std::size_t SensorDataLineReader::take_lost_sync() { return std::exchange(lost_sync_, 0); }

std::span<const std::uint8_t> SensorDataLineReader::skip_dropped(
    std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      drop_ = Drop::None;
      taken_ += i + 1;
      return bytes.subspan(i + 1);
    }
    if (drop_ == Drop::ToFrameStart && bytes[i] == kBinFrameMarker) {
      drop_ = Drop::None;
      taken_ += i;
      return bytes.subspan(i);
    }
  }
  taken_ += bytes.size();
  return {};
}

void SensorDataLineReader::begin_line_drop(const SensorLabel& label) {
  TAVO_WARN("KySensor ({}) dropping a data line longer than {} bytes", label(), kCapacity);
  discard_unread();
  drop_ = Drop::ToNewline;
}

void SensorDataLineReader::lose_sync(Loss loss, std::size_t length, const SensorLabel& label,
                                     std::uint8_t version) {
  settled_ = 0;
  if (in_doubt_) return;
  in_doubt_ = true;
  ++lost_sync_;
  switch (loss) {
    case Loss::Overlong:
      TAVO_WARN(
          "KySensor ({}) lost the frame boundary: a binary sample frame of {} bytes is longer "
          "than {} bytes; skipping to the next line or frame",
          label(), length, kCapacity);
      return;
    case Loss::Refuted:
      TAVO_WARN(
          "KySensor ({}) lost the frame boundary: a binary sample frame of {} bytes is "
          "followed by bytes that no sensor sends; reading on after its first byte",
          label(), length);
      return;
    case Loss::Foreign:
      TAVO_WARN(
          "KySensor ({}) lost the frame boundary: a binary sample frame of {} bytes (format "
          "version {}) among text sample lines; skipping to the next whole line",
          label(), length, version);
      return;
    case Loss::Implausible:
      TAVO_WARN(
          "KySensor ({}) lost the frame boundary: received bytes that are neither a binary "
          "sample frame nor a known line; skipping to the next frame",
          label());
      return;
  }
}

void SensorDataLineReader::lose_sync_in_binary_flow(Loss loss, std::size_t length,
                                                    const SensorLabel& label) {
  lose_sync(loss, length, label);
  consume(1);
  scanned_ = 0;
  resyncing_ = true;
}

void SensorDataLineReader::begin_text_resync(std::size_t length, std::uint8_t version,
                                             const SensorLabel& label) {
  lose_sync(Loss::Foreign, length, label, version);
  scanned_ = 0;
  text_resync_ = true;
}

bool SensorDataLineReader::find_line_start() {
  const Pieces rest = unread_pieces();
  std::size_t pos = 0;
  while (pos < rest.size()) {
    const auto newline = rest.find_newline(pos);
    if (!newline) {
      // The start of a line tells whether it can become a known one.
      const std::size_t seen = std::min(rest.size() - pos, kLinePrefix);
      if (rest.size() < kCapacity &&
          plausible_text_line(rest.copy(pos, seen), false) != Plausible::No) {
        consume(pos);
        return false;
      }
      consume(rest.size());
      drop_ = Drop::ToNewline;
      return false;
    }
    const std::size_t length = *newline - pos + 1;
    if (plausible_text_line(rest.copy(pos, length), true) == Plausible::Yes) {
      consume(pos);
      text_resync_ = false;
      return true;
    }
    pos = *newline + 1;
  }
  consume(rest.size());
  return false;
}

Plausible SensorDataLineReader::judge_frame_start(const Pieces& unread, std::size_t pos,
                                                  bool after_pause, bool idle) const {
  const std::size_t available = unread.size() - pos;
  if (unread.at(pos) != kBinFrameMarker)
    return flow_line_at(unread, pos, unread.find_newline(pos));  // sent after a pause
  if (available < kBinFrameHeaderSize) return Plausible::NotYet;
  if (unread.at(pos + 1) != kBinFrameVersion) return Plausible::No;
  // One byte of the ring is left for the start of the frame behind it.
  const std::size_t length = unread.bin_length_at(pos);
  if (length > kCapacity - 1) return Plausible::No;
  if (after_pause || agrees(unread, pos)) return Plausible::Yes;
  // A header among noise or sample bytes is rarely followed by what a sensor sends.
  if (available < length) return Plausible::NotYet;
  return follows_frame(unread, pos + length, length, idle);
}

bool SensorDataLineReader::overtaken(const Pieces& unread, std::size_t pos, bool idle) {
  overtake_from_ = 0;
  if (unread.size() - pos < kBinFrameHeaderSize) return false;
  const std::size_t end = std::min(unread.size(), pos + unread.bin_length_at(pos));
  std::size_t at = pos + std::max<std::size_t>(1, pos == 0 ? overtake_scan_ : 0);
  for (; at < end; ++at) {
    if (resume_at_ && taken_ + at == *resume_at_ &&
        judge_frame_start(unread, at, true, idle) != Plausible::No)
      return true;
    if (unread.at(at) != kBinFrameMarker) continue;
    // A header whose bytes are still coming is looked at again.
    if (unread.size() - at < kBinFrameHeaderSize) break;
    if (agrees(unread, at)) return true;
  }
  overtake_from_ = at - pos;
  return false;
}

bool SensorDataLineReader::find_frame_start(bool idle) {
  const Pieces rest = unread_pieces();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const bool after_pause = resume_at_ && taken_ + i == *resume_at_;
    const bool marker = rest.at(i) == kBinFrameMarker;
    const bool after_newline = i > 0 ? rest.at(i - 1) == '\n' : after_newline_;
    if (!marker && !after_pause && !after_newline) continue;
    const Plausible verdict = marker || after_pause ? judge_frame_start(rest, i, after_pause, idle)
                                                    : line_run_at(rest, i);
    if (verdict == Plausible::No) continue;
    // Judged whether or not its end has arrived, so that the verdict does not
    // depend on how the reads split.
    overtake_from_ = 0;
    if (marker && !after_pause && rest.size() - i >= kBinFrameHeaderSize && !agrees(rest, i) &&
        overtaken(rest, i, idle))
      continue;
    if (verdict == Plausible::NotYet) {
      // What a full ring cannot settle is no frame start. (A run of lines at
      // the front remembers the "\n" before it: after_newline_.)
      if (i == 0 && size_ == kCapacity) continue;
      consume(i);
      if (marker) overtake_scan_ = overtake_from_;
      return false;
    }
    consume(i);
    resyncing_ = false;
    return true;
  }
  consume(rest.size());
  return false;
}

void SensorDataLineReader::resync_ring(std::size_t length, const SensorLabel& label) {
  lose_sync(Loss::Overlong, length, label);
  consume(1);  // the '~'
  scanned_ = 0;
  const Pieces rest = unread_pieces();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::uint8_t byte = rest.at(i);
    if (byte == kBinFrameMarker) return consume(i);
    if (byte == '\n') return consume(i + 1);
  }
  consume(size_);
  drop_ = Drop::ToFrameStart;
}

void SensorDataLineReader::note_cut(std::uint8_t first, FrameNote note) {
  if (in_doubt_) {
    if (!known_frame_start(first)) {
      settled_ = 0;
    } else if (++settled_ >= kSettledFrames) {
      in_doubt_ = false;
      settled_ = 0;
    }
  }
  switch (note) {
    case FrameNote::Binary:
      if (!in_doubt_) {
        text_samples_ = 0;
        binary_flow_ = true;
      }
      return;
    case FrameNote::OtherBinary:
      if (!in_doubt_) text_samples_ = 0;
      return;
    case FrameNote::TextSample:
      if (!in_doubt_ && text_samples_ < kSettledFrames) ++text_samples_;
      return;
    case FrameNote::SamplerStartOrStop:
      // What the sampler streams next starts anew.
      binary_flow_ = false;
      text_samples_ = 0;
      frame_counts_.fill(0);
      last_count_ = 0;
      sampling_ = first == '&';
      return;
    case FrameNote::Other:
      return;
  }
}

void SensorDataLineReader::cut_ring(const SensorLabel& label, std::vector<KyFrame>& out,
                                    bool idle) {
  while (true) {
    if (resyncing_ && !find_frame_start(false)) return;
    if (text_resync_ && !find_line_start()) return;
    const auto cut = cut_frames(unread_pieces(), scanned_, idle, label, out);
    consume(cut.consumed);
    if (cut.refuted) {
      read_on_after_refuted(unread_pieces().bin_length_at(0), label);
      consume(1);  // the '~'
      continue;
    }
    if (cut.overlong && cut.overlong->form == FrameForm::Line) return begin_line_drop(label);
    if (cut.foreign) {
      const Pieces front = unread_pieces();
      begin_text_resync(front.bin_length_at(0), front.at(1), label);
      consume(1);  // the '~'
      continue;
    }
    if (cut.implausible || (cut.overlong && (binary_flow_ || sampling_))) {
      lose_sync_in_binary_flow(cut.implausible ? Loss::Implausible : Loss::Overlong,
                               cut.overlong ? cut.overlong->length : 0, label);
      continue;
    }
    if (cut.overlong) {
      resync_ring(cut.overlong->length, label);
      if (drop_ != Drop::None) return;
      continue;
    }
    if (size_ == kCapacity) {
      // One text line without its "\n" fills the whole ring: its length is not known yet.
      return begin_line_drop(label);
    }
    scanned_ = size_ > 0 && ring_[head_] != kBinFrameMarker ? size_ : 0;
    return;
  }
}

void SensorDataLineReader::read_frames(std::span<const std::uint8_t> bytes,
                                       const SensorLabel& label, std::vector<KyFrame>& out) {
  while (!bytes.empty()) {
    if (drop_ != Drop::None) {
      bytes = skip_dropped(bytes);
      continue;
    }
    if (size_ == 0 && !resyncing_ && !text_resync_) {
      // Nothing held back: cut straight from the received bytes and keep only
      // the incomplete frame at their end.
      const auto cut = cut_frames(Pieces{bytes, {}}, 0, false, label, out);
      bytes = bytes.subspan(cut.consumed);
      taken_ += cut.consumed;
      if (cut.refuted) {
        read_on_after_refuted(bin_frame_length(bytes), label);
        bytes = bytes.subspan(1);  // the '~'
        taken_ += 1;
        continue;
      }
      if (cut.foreign) {
        // The bytes go through the ring, which looks for the next whole line.
        begin_text_resync(bin_frame_length(bytes), bytes[1], label);
        bytes = bytes.subspan(1);  // the '~'
        taken_ += 1;
        continue;
      }
      if (cut.implausible || (cut.overlong && (binary_flow_ || sampling_))) {
        // The bytes go through the ring, which looks for the next frame start.
        lose_sync(cut.implausible ? Loss::Implausible : Loss::Overlong,
                  cut.overlong ? cut.overlong->length : 0, label);
        after_newline_ = bytes[0] == '\n';
        bytes = bytes.subspan(1);
        taken_ += 1;
        resyncing_ = true;
        continue;
      }
      if (cut.overlong && cut.overlong->form == FrameForm::Line) {
        begin_line_drop(label);
        continue;
      }
      if (cut.overlong) {
        lose_sync(Loss::Overlong, cut.overlong->length, label);
        bytes = bytes.subspan(1);  // the '~'
        taken_ += 1;
        drop_ = Drop::ToFrameStart;
        continue;
      }
      if (bytes.empty()) break;
    }
    const std::size_t taken = std::min(kCapacity - size_, bytes.size());
    append(bytes.first(taken));
    bytes = bytes.subspan(taken);
    cut_ring(label, out);
  }
}

void SensorDataLineReader::read_on_after_refuted(std::size_t length, const SensorLabel& label) {
  lose_sync(Loss::Refuted, length, label);
  // What follows the '~' is read again: among binary frames from the next
  // frame start that can be trusted, elsewhere from the next whole line of
  // known text (the noise's own bytes end at a "\n" as a line of none).
  if (binary_flow_ || (sampling_ && !text_flow()))
    resyncing_ = true;
  else
    text_resync_ = true;
}

void SensorDataLineReader::note_idle(const SensorLabel& label, std::vector<KyFrame>& out) {
  resume_at_ = taken_ + size_;
  if (text_resync_ || drop_ != Drop::None) return;
  if (resyncing_) {
    if (find_frame_start(true)) cut_ring(label, out);
    return;
  }
  // A frame that waits only for what follows its end ends where the sensor paused.
  if (size_ > 0) cut_ring(label, out, true);
}

std::vector<KyFrame> SensorDataLineReader::read_frames(std::string_view serial,
                                                       std::span<const std::uint8_t> bytes) {
  std::vector<KyFrame> out;
  read_frames(
      bytes, [serial] { return std::string(serial); }, out);
  return out;
}

}  // namespace tavo::sensors::ky::wire
