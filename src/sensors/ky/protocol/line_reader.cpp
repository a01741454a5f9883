#include "sensors/ky/protocol/line_reader.h"

#include <algorithm>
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
  std::optional<Overlong> overlong;
  // While binary frames flow: what starts at `consumed` is no plausible frame.
  bool implausible = false;
  // While text sample lines flow: the binary frame header at `consumed` is
  // none this sensor sends.
  bool foreign = false;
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

}  // namespace

std::size_t SensorDataLineReader::flow_frame_limit(std::size_t longest) {
  return std::min(std::max(kFlowFrameGrowth * longest, kMinResyncFrameLimit), kCapacity);
}

SensorDataLineReader::Cut SensorDataLineReader::cut_frames(const Pieces& unread,
                                                           std::size_t scan_from,
                                                           const SensorLabel& label,
                                                           std::vector<KyFrame>& out) {
  const std::size_t total = unread.size();
  std::size_t pos = 0;
  // Kept in locals: the frames written to `out` could alias the members.
  bool flow = binary_flow_;
  std::size_t longest = longest_in_flow_;
  std::size_t text_samples = text_samples_;
  const auto stop = [&](Cut cut) {
    binary_flow_ = flow;
    longest_in_flow_ = longest;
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
      if (flow && (!version_1 || length > flow_frame_limit(longest)))
        return stop(Cut{pos, std::nullopt, true});
      if (!flow && text_samples >= kSettledFrames && (!version_1 || length > kMaxFrameInTextFlow))
        return stop(Cut{pos, std::nullopt, false, true});
      if (length > kCapacity) return stop(Cut{pos, Overlong{FrameForm::Binary, length}});
      if (total - pos < length) break;
    } else {
      const auto newline = unread.find_newline(std::max(pos, scan_from));
      if (!newline) {
        if (flow && !unfinished_line_plausible(unread, pos))
          return stop(Cut{pos, std::nullopt, true});
        break;
      }
      length = *newline - pos + 1;
      if (flow && length > kMaxLineInBinaryFlow) return stop(Cut{pos, std::nullopt, true});
      if (length > kCapacity) return stop(Cut{pos, Overlong{FrameForm::Line, length}});
    }
    if (flow && first != kBinFrameMarker && !whole_line_plausible(unread, pos, length))
      return stop(Cut{pos, std::nullopt, true});
    // Only a binary frame that starts or lengthens the flow, the first text
    // sample lines, the sampler's start and stop lines change anything while
    // boundaries are sure.
    if (in_doubt_ || (first == kBinFrameMarker && (!flow || length > longest)) ||
        (first == '#' && (flow || text_samples > 0)) || first == '&' ||
        (first == '+' && text_samples < kSettledFrames)) {
      binary_flow_ = flow;
      longest_in_flow_ = longest;
      text_samples_ = text_samples;
      FrameNote note = FrameNote::Other;
      if (first == kBinFrameMarker)
        note = unread.at(pos + 1) == kBinFrameVersion ? FrameNote::Binary : FrameNote::OtherBinary;
      else if (text_sample_at(unread, pos, length))
        note = FrameNote::TextSample;
      else if (first == '#' || starts_with_at(unread, pos, length, kSamplerStart))
        note = FrameNote::SamplerStartOrStop;
      note_cut(first, length, note);
      flow = binary_flow_;
      longest = longest_in_flow_;
      text_samples = text_samples_;
    }
    out.push_back(classify_frame(unread.copy(pos, length), label));
    pos += length;
  }
  return stop(Cut{pos, std::nullopt});
}

bool SensorDataLineReader::whole_line_plausible(const Pieces& unread, std::size_t pos,
                                                std::size_t length) {
  const std::size_t split = unread.first.size();
  if (pos + length <= split)
    return plausible_line_in_binary_flow(unread.first.subspan(pos, length), true) == Plausible::Yes;
  if (pos >= split)
    return plausible_line_in_binary_flow(unread.second.subspan(pos - split, length), true) ==
           Plausible::Yes;
  return plausible_line_in_binary_flow(unread.copy(pos, length), true) == Plausible::Yes;
}

bool SensorDataLineReader::unfinished_line_plausible(const Pieces& unread, std::size_t pos) {
  const std::size_t seen = std::min(unread.size() - pos, kMaxLineInBinaryFlow);
  return plausible_line_in_binary_flow(unread.copy(pos, seen), false) != Plausible::No;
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
  size_ -= count;
  taken_ += count;
  head_ = size_ == 0 ? 0 : (head_ + count) % kCapacity;
}

std::size_t SensorDataLineReader::discard_unread() {
  const std::size_t discarded = size_;
  taken_ += size_;
  head_ = size_ = scanned_ = 0;
  watch_.reset();
  return discarded;
}

std::size_t SensorDataLineReader::clear() {
  text_samples_ = 0;
  text_resync_ = false;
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
    case Loss::Stale:
      TAVO_WARN(
          "KySensor ({}) lost the frame boundary: a binary sample frame stayed incomplete; "
          "skipping to the next line or frame",
          label());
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
  watch_.reset();
  resyncing_ = true;
}

void SensorDataLineReader::begin_text_resync(std::size_t length, std::uint8_t version,
                                             const SensorLabel& label) {
  lose_sync(Loss::Foreign, length, label, version);
  scanned_ = 0;
  watch_.reset();
  text_resync_ = true;
}

bool SensorDataLineReader::find_line_start() {
  const Pieces rest = unread_pieces();
  std::size_t pos = 0;
  while (pos < rest.size()) {
    const auto newline = rest.find_newline(pos);
    if (!newline) {
      // The start of a line tells whether it can become a known one.
      const std::size_t seen = std::min(rest.size() - pos, kMaxLineInBinaryFlow);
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
  // The sensor writes a frame at once: one still incomplete when it pauses is none.
  const Plausible incomplete = idle ? Plausible::No : Plausible::NotYet;
  if (unread.at(pos) != kBinFrameMarker) {
    const auto newline = unread.find_newline(pos);
    const std::size_t length = newline ? *newline - pos + 1 : available;
    const Plausible verdict = plausible_line_in_binary_flow(
        unread.copy(pos, std::min(length, kMaxLineInBinaryFlow + 1)), newline.has_value());
    return verdict == Plausible::NotYet ? incomplete : verdict;
  }
  if (available < kBinFrameHeaderSize) return incomplete;
  // A sensor's frames are alike in length: a header among sample bytes
  // mostly announces a length far from theirs (one byte of the ring is left
  // for the start of the frame behind it).
  const std::size_t longest =
      std::min(std::max(2 * longest_in_flow_, kMinResyncFrameLimit), kCapacity - 1);
  if (!plausible_bin_header(unread.copy(pos, kBinFrameHeaderSize), longest)) return Plausible::No;
  const std::size_t length = unread.bin_length_at(pos);
  if (available < length) return incomplete;
  if (after_pause) return Plausible::Yes;
  if (available == length) return idle ? Plausible::Yes : Plausible::NotYet;
  // A header among sample bytes is rarely followed by another frame start.
  const std::uint8_t next = unread.at(pos + length);
  if (!plausible_frame_start(next)) return Plausible::No;
  if (next != kBinFrameMarker) return Plausible::Yes;
  if (available == length + 1) return idle ? Plausible::Yes : Plausible::NotYet;
  return plausible_bin_header(FrameBytes{kBinFrameMarker, unread.at(pos + length + 1), 0, 0, 0, 0},
                              kCapacity)
             ? Plausible::Yes
             : Plausible::No;
}

bool SensorDataLineReader::find_frame_start(bool idle) {
  const Pieces rest = unread_pieces();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const bool after_pause = resume_at_ && taken_ + i == *resume_at_;
    if (rest.at(i) != kBinFrameMarker && !after_pause) continue;
    const Plausible verdict = judge_frame_start(rest, i, after_pause, idle);
    if (verdict == Plausible::No) continue;
    consume(i);
    if (verdict == Plausible::NotYet) return false;
    resyncing_ = false;
    return true;
  }
  consume(rest.size());
  return false;
}

void SensorDataLineReader::resync_ring(std::size_t length, const SensorLabel& label,
                                       std::optional<std::uint64_t> pause) {
  lose_sync(pause ? Loss::Stale : Loss::Overlong, length, label);
  consume(1);  // the '~'
  scanned_ = 0;
  watch_.reset();
  const Pieces rest = unread_pieces();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (pause && taken_ + i == *pause) return consume(i);
    const std::uint8_t byte = rest.at(i);
    if (byte == kBinFrameMarker) return consume(i);
    if (byte == '\n') return consume(i + 1);
  }
  consume(size_);
  drop_ = Drop::ToFrameStart;
}

void SensorDataLineReader::note_cut(std::uint8_t first, std::size_t length, FrameNote note) {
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
      if (!in_doubt_) text_samples_ = 0;
      if (binary_flow_) {
        longest_in_flow_ = std::max(longest_in_flow_, length);
      } else if (!in_doubt_) {
        binary_flow_ = true;
        longest_in_flow_ = length;
      }
      return;
    case FrameNote::OtherBinary:
      if (!in_doubt_) text_samples_ = 0;
      return;
    case FrameNote::TextSample:
      if (!in_doubt_ && text_samples_ < kSettledFrames) ++text_samples_;
      return;
    case FrameNote::SamplerStartOrStop:
      // What the sampler streams next (and how long its frames are) starts anew.
      binary_flow_ = false;
      text_samples_ = 0;
      return;
    case FrameNote::Other:
      return;
  }
}

void SensorDataLineReader::cut_ring(const SensorLabel& label, std::vector<KyFrame>& out) {
  while (true) {
    if (resyncing_ && !find_frame_start(false)) return;
    if (text_resync_ && !find_line_start()) return;
    const auto cut = cut_frames(unread_pieces(), scanned_, label, out);
    consume(cut.consumed);
    if (cut.overlong && cut.overlong->form == FrameForm::Line) return begin_line_drop(label);
    if (cut.foreign) {
      const Pieces front = unread_pieces();
      begin_text_resync(front.bin_length_at(0), front.at(1), label);
      consume(1);  // the '~'
      continue;
    }
    if (cut.implausible || (cut.overlong && binary_flow_)) {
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
      const auto cut = cut_frames(Pieces{bytes, {}}, 0, label, out);
      bytes = bytes.subspan(cut.consumed);
      taken_ += cut.consumed;
      if (cut.foreign) {
        // The bytes go through the ring, which looks for the next whole line.
        begin_text_resync(bin_frame_length(bytes), bytes[1], label);
        bytes = bytes.subspan(1);  // the '~'
        taken_ += 1;
        continue;
      }
      if (cut.implausible || (cut.overlong && binary_flow_)) {
        // The bytes go through the ring, which looks for the next frame start.
        lose_sync(cut.implausible ? Loss::Implausible : Loss::Overlong,
                  cut.overlong ? cut.overlong->length : 0, label);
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

void SensorDataLineReader::note_idle(util::Clock::TimePoint now, const SensorLabel& label,
                                     std::vector<KyFrame>& out) {
  resume_at_ = taken_ + size_;
  if (text_resync_) {
    watch_.reset();
    return;
  }
  if (resyncing_) {
    if (find_frame_start(true)) cut_ring(label, out);
    return;
  }
  if (drop_ != Drop::None || size_ == 0 || ring_[head_] != kBinFrameMarker) {
    watch_.reset();
    return;
  }
  if (!watch_ || watch_->front != taken_) {
    watch_ = Watch{taken_, now, taken_ + size_};
    return;
  }
  if (now - watch_->since < kIncompleteFrameLimit) return;
  const std::size_t length =
      size_ >= kBinFrameHeaderSize ? unread_pieces().bin_length_at(0) : std::size_t{0};
  if (binary_flow_) {
    lose_sync_in_binary_flow(Loss::Stale, length, label);
    if (find_frame_start(true)) cut_ring(label, out);
    return;
  }
  resync_ring(length, label, watch_->pause);
  // The sensor had paused: what it sends next starts a frame.
  drop_ = Drop::None;
  cut_ring(label, out);
}

std::vector<KyFrame> SensorDataLineReader::read_frames(std::string_view serial,
                                                       std::span<const std::uint8_t> bytes) {
  std::vector<KyFrame> out;
  read_frames(
      bytes, [serial] { return std::string(serial); }, out);
  return out;
}

}  // namespace tavo::sensors::ky::wire
