// The line reader of one Ky sensor: cuts the bytes received from the sensor
// into frames (text lines and binary sample frames) and classes each one.
//
// Bytes wait in a ring of fixed capacity (32768 bytes, allocated once) until
// their frame is complete; they leave it only as part of a cut frame or when
// the reader is cleared. Frames are cut in arrival order: a text line when its
// "\n" has arrived, a binary frame when all 6 + 2N bytes announced by its
// header have arrived. While an incomplete binary frame is at the front,
// nothing behind it is cut.
//
// A frame longer than the ring can never complete. The reader drops it whole,
// with a Warn log, and resumes at the next frame boundary: a text line up to
// and including its "\n", a binary frame after the length its header gives.
// Nothing else is ever discarded: a read larger than the ring is taken in
// pieces, cutting as it goes.
//
// Owned by one sensor and used on that sensor's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "sensors/ky/line_classes.h"

namespace tavo::sensors::ky {

class SensorDataLineReader {
 public:
  static constexpr std::size_t kCapacity = 32768;

  SensorDataLineReader();
  SensorDataLineReader(SensorDataLineReader&&) noexcept = default;
  SensorDataLineReader& operator=(SensorDataLineReader&&) noexcept = default;

  // Takes the bytes of one transport read and appends each frame they
  // complete to `out`, classed and logged by `classify_frame`.
  void read_frames(std::span<const std::uint8_t> bytes, const SensorLabel& label,
                   std::vector<KyFrame>& out);
  // The same, returning the frames; `serial` names the sensor in log lines.
  std::vector<KyFrame> read_frames(std::string_view serial, std::span<const std::uint8_t> bytes);

  // Bytes received but not yet cut into a frame.
  std::size_t unread() const { return size_; }
  // Discards the unread bytes and returns their number. A frame being dropped
  // stays dropped until its end.
  std::size_t clear();

 private:
  struct Pieces;
  struct Cut;
  // How the rest of a dropped frame is skipped: up to its "\n", or by count.
  enum class Drop : std::uint8_t { None, ToNewline, Counted };
  enum class FrameForm : std::uint8_t { Line, Binary };
  struct Overlong {
    FrameForm form = FrameForm::Line;
    std::size_t length = 0;  // 0: a line whose "\n" has not arrived
  };

  // Cuts every complete frame from the front of `unread`; the first
  // `scan_from` bytes of a text line at the front are known to hold no "\n".
  static Cut cut_frames(const Pieces& unread, std::size_t scan_from, const SensorLabel& label,
                        std::vector<KyFrame>& out);
  Pieces unread_pieces() const;
  void append(std::span<const std::uint8_t> bytes);
  void consume(std::size_t count);
  // Skips the bytes of the frame being dropped; returns what follows it.
  std::span<const std::uint8_t> skip_dropped(std::span<const std::uint8_t> bytes);
  // Warns, clears the ring (whose `already_held` bytes belong to the frame)
  // and skips the rest of the frame as it arrives.
  void begin_drop(Overlong frame, std::size_t already_held, const SensorLabel& label);

  std::unique_ptr<std::uint8_t[]> ring_;
  std::size_t head_ = 0;  // index of the oldest unread byte
  std::size_t size_ = 0;  // unread bytes
  // Unread bytes of an incomplete text line at the front known to hold no "\n".
  std::size_t scanned_ = 0;
  Drop drop_ = Drop::None;
  std::size_t drop_remaining_ = 0;  // bytes of a binary frame still to skip
};

}  // namespace tavo::sensors::ky
