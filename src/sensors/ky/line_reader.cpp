/*
 * Turns arbitrary chunks of received bytes into whole frames, wherever a chunk happens to start or
 * end. read_frames drives the work: it first skips what is left of a frame being dropped, then
 * cuts directly from the received bytes while the ring is empty, and copies into the ring only
 * what is still incomplete. cut_frames does the cutting for both cases, since Pieces presents
 * either source as one sequence of positions. It changes no reader state and reports through Cut
 * how much to consume and whether an overlong frame is next. The ring position, the scanned prefix
 * and the drop state carry over from one call to the next.
 */
#include "sensors/ky/line_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "sensors/ky/bin_sample_frame.h"
#include "util/log.h"

namespace tavo::sensors::ky {

// The unread bytes as at most two contiguous pieces (the ring may wrap).
struct SensorDataLineReader::Pieces {
  // Both spans only view memory owned elsewhere, so a Pieces value must not be used after the ring
  // or the received bytes have changed.
  std::span<const std::uint8_t> first;
  std::span<const std::uint8_t> second;

  std::size_t size() const { return first.size() + second.size(); }

  std::uint8_t at(std::size_t i) const {
    return i < first.size() ? first[i] : second[i - first.size()];
  }

  // Position of the first "\n" at or after `from`.
  std::optional<std::size_t> find_newline(std::size_t from) const {
    // Positions count across both pieces. With 10 bytes in `first` and the newline at index 2 of
    // `second`, the result is 12.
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

  // Needs `pos + length` to lie within size(). With 10 bytes in `first`, a copy of 5 from position
  // 8 takes 2 from `first`, then the remaining 3 from the start of `second`.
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
    // Gathered byte by byte because the header itself may straddle the end of the ring.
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
      // Tested before completeness, because a frame longer than the ring would otherwise be waited
      // for without end.
      if (length > kCapacity) return Cut{pos, Overlong{FrameForm::Binary, length}};
      if (total - pos < length) break;
    } else {
      // `scan_from` matters only for a line at the front. Its newline lies at or beyond
      // `scan_from`, so after that cut `pos` is already past it.
      const auto newline = unread.find_newline(std::max(pos, scan_from));
      if (!newline) break;
      length = *newline - pos + 1;
      // Reached only when cutting directly from received bytes, as the ring cannot hold a longer
      // line. A line of exactly 32768 bytes, newline included, still passes.
      if (length > kCapacity) return Cut{pos, Overlong{FrameForm::Line, length}};
    }
    out.push_back(classify_frame(unread.copy(pos, length), label));
    pos += length;
  }
  return Cut{pos, std::nullopt};
}

// The ring starts uninitialised, which holds up because only the `size_` bytes from `head_` on are
// read, and append has written those.
SensorDataLineReader::SensorDataLineReader()
    : ring_(std::make_unique_for_overwrite<std::uint8_t[]>(kCapacity)) {}

// With `head_` at 32760 and 20 unread bytes, the first piece has 8 bytes and the second has 12
// from index 0.
SensorDataLineReader::Pieces SensorDataLineReader::unread_pieces() const {
  const std::span<const std::uint8_t> ring(ring_.get(), kCapacity);
  const std::size_t first = std::min(size_, kCapacity - head_);
  return Pieces{ring.subspan(head_, first), ring.subspan(0, size_ - first)};
}

// The caller must pass no more than the free space, since a larger span would overwrite unread
// bytes.
void SensorDataLineReader::append(std::span<const std::uint8_t> bytes) {
  const std::size_t tail = (head_ + size_) % kCapacity;
  const std::size_t first = std::min(bytes.size(), kCapacity - tail);
  std::memcpy(ring_.get() + tail, bytes.data(), first);
  std::memcpy(ring_.get(), bytes.data() + first, bytes.size() - first);
  size_ += bytes.size();
}

void SensorDataLineReader::consume(std::size_t count) {
  size_ -= count;
  // An emptied ring restarts at index 0, so the next bytes held back lie in one piece for longer.
  head_ = size_ == 0 ? 0 : (head_ + count) % kCapacity;
}

std::size_t SensorDataLineReader::clear() {
  const std::size_t discarded = size_;
  head_ = size_ = scanned_ = 0;
  return discarded;
}

std::span<const std::uint8_t> SensorDataLineReader::skip_dropped(
    std::span<const std::uint8_t> bytes) {
  // Without a newline the whole chunk belongs to the dropped line, and the empty result ends the
  // loop in read_frames with the drop still active.
  if (drop_ == Drop::ToNewline) {
    const void* newline = std::memchr(bytes.data(), '\n', bytes.size());
    if (!newline) return {};
    drop_ = Drop::None;
    return bytes.subspan(static_cast<const std::uint8_t*>(newline) - bytes.data() + 1);
  }
  const std::size_t skipped = std::min(drop_remaining_, bytes.size());
  drop_remaining_ -= skipped;
  if (drop_remaining_ == 0) drop_ = Drop::None;
  return bytes.subspan(skipped);
}

void SensorDataLineReader::begin_drop(Overlong frame, std::size_t already_held,
                                      const SensorLabel& label) {
  if (frame.form == FrameForm::Line) {
    TAVO_WARN("KySensor ({}) dropping a data line longer than {} bytes", label(), kCapacity);
  } else {
    TAVO_WARN("KySensor ({}) dropping a binary sample frame of {} bytes, longer than {} bytes",
              label(), frame.length, kCapacity);
  }
  clear();
  if (frame.length == 0) {
    drop_ = Drop::ToNewline;
  } else {
    drop_ = Drop::Counted;
    // Held bytes have already arrived and must not be skipped twice: a frame of 40000 bytes with 6
    // held leaves 39994. The difference stays positive, because the length exceeds the ring's
    // capacity.
    drop_remaining_ = frame.length - already_held;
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
      const auto cut = cut_frames(Pieces{bytes, {}}, 0, label, out);
      bytes = bytes.subspan(cut.consumed);
      if (cut.overlong) {
        // Nothing is counted as held here, because the frame's bytes are still at the front of
        // `bytes` and the next turn of the loop skips them.
        begin_drop(*cut.overlong, 0, label);
        continue;
      }
      if (bytes.empty()) break;
    }
    const std::size_t taken = std::min(kCapacity - size_, bytes.size());
    append(bytes.first(taken));
    bytes = bytes.subspan(taken);
    const auto cut = cut_frames(unread_pieces(), scanned_, label, out);
    // Must come before begin_drop, so that `size_` then counts only bytes of the overlong frame.
    consume(cut.consumed);
    if (cut.overlong) {
      begin_drop(*cut.overlong, size_, label);
      continue;
    }
    // A binary frame cannot be at the front here: with a full ring it was either complete and cut
    // or reported as overlong.
    if (size_ == kCapacity) {
      // One text line without its "\n" fills the whole ring: its length is not known yet.
      begin_drop(Overlong{FrameForm::Line, 0}, size_, label);
      continue;
    }
    // Remembers the searched bytes so that a line arriving in many small reads is not searched
    // again from its start. Behind an incomplete binary frame the value must be 0, or the newline
    // of a line following that frame could be passed over.
    scanned_ = size_ > 0 && ring_[head_] != kBinFrameMarker ? size_ : 0;
  }
}

std::vector<KyFrame> SensorDataLineReader::read_frames(std::string_view serial,
                                                       std::span<const std::uint8_t> bytes) {
  std::vector<KyFrame> out;
  read_frames(
      bytes, [serial] { return std::string(serial); }, out);
  return out;
}

}  // namespace tavo::sensors::ky
