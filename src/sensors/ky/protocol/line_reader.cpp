#include "sensors/ky/protocol/line_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sensors/ky/protocol/bin_sample_frame.h"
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

  FrameBytes copy(std::size_t pos, std::size_t length) const {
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

  // The six header bytes of a binary frame at `pos` (all present).
  std::size_t bin_length_at(std::size_t pos) const {
    std::uint8_t header[kBinFrameHeaderSize];
    for (std::size_t i = 0; i < kBinFrameHeaderSize; ++i) header[i] = at(pos + i);
    return bin_frame_length(header);
  }
};

// What one pass of cutting found.
struct SensorDataLineReader::Cut {
  std::size_t consumed = 0;  // bytes of the frames cut
  // A frame longer than the ring that starts at `consumed`, with its length.
  std::optional<Overlong> overlong;
};

SensorDataLineReader::Cut SensorDataLineReader::cut_frames(const Pieces& unread,
                                                           std::size_t scan_from,
                                                           const SensorLabel& label,
                                                           std::vector<KyFrame>& out) {
  const std::size_t total = unread.size();
  std::size_t pos = 0;
  while (pos < total) {
    std::size_t length = 0;
    if (unread.at(pos) == kBinFrameMarker) {
      if (total - pos < kBinFrameHeaderSize) break;
      length = unread.bin_length_at(pos);
      if (length > kCapacity) return Cut{pos, Overlong{FrameForm::Binary, length}};
      if (total - pos < length) break;
    } else {
      const auto newline = unread.find_newline(std::max(pos, scan_from));
      if (!newline) break;
      length = *newline - pos + 1;
      if (length > kCapacity) return Cut{pos, Overlong{FrameForm::Line, length}};
    }
    out.push_back(classify_frame(unread.copy(pos, length), label));
    pos += length;
  }
  return Cut{pos, std::nullopt};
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

std::size_t SensorDataLineReader::clear() {
  const std::size_t discarded = size_;
  taken_ += size_;
  head_ = size_ = scanned_ = 0;
  watch_.reset();
  return discarded;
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
  clear();
  drop_ = Drop::ToNewline;
}

void SensorDataLineReader::lose_sync(std::size_t length, const SensorLabel& label) {
  settled_ = 0;
  if (in_doubt_) return;
  in_doubt_ = true;
  ++lost_sync_;
  if (length > kCapacity) {
    TAVO_WARN(
        "KySensor ({}) lost the frame boundary: a binary sample frame of {} bytes is longer "
        "than {} bytes; skipping to the next line or frame",
        label(), length, kCapacity);
  } else {
    TAVO_WARN(
        "KySensor ({}) lost the frame boundary: a binary sample frame stayed incomplete; "
        "skipping to the next line or frame",
        label());
  }
}

void SensorDataLineReader::resync_ring(std::size_t length, const SensorLabel& label,
                                       std::optional<std::uint64_t> pause) {
  lose_sync(length, label);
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

void SensorDataLineReader::settle(const std::vector<KyFrame>& out, std::size_t from) {
  for (std::size_t i = from; i < out.size() && in_doubt_; ++i) {
    const auto& bytes =
        std::visit([](const auto& line) -> const FrameBytes& { return line.bytes; }, out[i]);
    if (!known_frame_start(bytes.front())) {
      settled_ = 0;
    } else if (++settled_ >= kSettledFrames) {
      in_doubt_ = false;
      settled_ = 0;
    }
  }
}

void SensorDataLineReader::cut_ring(const SensorLabel& label, std::vector<KyFrame>& out) {
  while (true) {
    const std::size_t from = out.size();
    const auto cut = cut_frames(unread_pieces(), scanned_, label, out);
    consume(cut.consumed);
    settle(out, from);
    if (cut.overlong && cut.overlong->form == FrameForm::Line) return begin_line_drop(label);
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
    if (size_ == 0) {
      // Nothing held back: cut straight from the received bytes and keep only
      // the incomplete frame at their end.
      const std::size_t from = out.size();
      const auto cut = cut_frames(Pieces{bytes, {}}, 0, label, out);
      bytes = bytes.subspan(cut.consumed);
      taken_ += cut.consumed;
      settle(out, from);
      if (cut.overlong && cut.overlong->form == FrameForm::Line) {
        begin_line_drop(label);
        continue;
      }
      if (cut.overlong) {
        lose_sync(cut.overlong->length, label);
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
