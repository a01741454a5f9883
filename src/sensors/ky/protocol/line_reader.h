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
// A text line longer than the ring can never complete: the reader drops it
// whole, with a Warn log, and resumes after its "\n".
//
// A binary frame header is only a '~' at a frame boundary; after line noise
// it may be a random byte whose "length" swallows what follows. A header
// whose frame cannot be right is given up: one announcing more than the ring
// holds (no sensor frame is that long), and one whose frame is still
// incomplete when the sensor has had nothing more to send for
// kIncompleteFrameLimit (a sensor writes a frame at once). The reader then
// resumes at the next line or frame start behind the '~': the next '~', the
// byte after the next "\n", or (for a stale frame) the first byte the sensor
// sent after it first paused. The bytes in between are lost.
//
// While binary frames flow (from a well-placed frame of format version 1 until
// the sampler's next start or stop line), a "\n" proves nothing: it is a common
// sample byte. Then a frame is taken only where one may start and only when it
// is plausible (frame_plausibility.h): a header of version 1 announcing no more
// than kFlowFrameGrowth times the longest frame of the flow (a sensor's frames
// are alike), or a whole line of known text. Anything else is noise, and the reader
// drops bytes up to the next frame start it can trust: a plausible header
// (announcing no more than twice the longest frame of the flow) whose frame is
// followed by another plausible frame start (or by a pause of the sensor), or
// a plausible frame that the sensor sent right after a pause (`note_idle`). Sample bytes that look
// like a line are never cut as one.
//
// While text sample lines flow (kSettledFrames well-formed '+' lines since the
// sampler's last start or stop line, with no binary frame among them), a '~'
// at a line start takes a binary frame only where its header is one this
// sensor may send: format version 1, at most kMaxFrameInTextFlow bytes. Any
// other is line noise whose "length" would swallow the text behind it: the
// reader drops it, and every line behind it, up to the next whole line of
// known text (plausible_text_line), and cuts on from there.
//
// The first loss of a boundary after well-formed frames logs a Warn line and
// counts once (`take_lost_sync`); more losses count again only after
// kSettledFrames frames in a row that start with a known class character. A
// well-formed stream never loses a byte this way: its frames are cut exactly
// as they came.
//
// Nothing else is ever discarded: a read larger than the ring is taken in
// pieces, cutting as it goes.
//
// Owned by one sensor and used on that sensor's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sensors/ky/protocol/frame_plausibility.h"
#include "sensors/ky/protocol/line_classes.h"
#include "util/clock.h"

namespace tavo::sensors::ky::wire {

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
  // Whether binary sample frames flow (see above).
  bool binary_flow() const { return binary_flow_; }
  // Whether text sample lines flow (see above).
  bool text_flow() const { return !binary_flow_ && text_samples_ >= kSettledFrames; }
  // A read found nothing more to receive at `now`: the sensor has paused, so
  // what it sends next starts a frame. Gives up an incomplete binary frame at
  // the front that has waited kIncompleteFrameLimit since the first such call
  // (at once while looking for a frame start), and appends what follows it,
  // cut, to `out`.
  void note_idle(util::Clock::TimePoint now, const SensorLabel& label, std::vector<KyFrame>& out);

  // Discards the unread bytes and returns their number, and forgets the text
  // flow (the sensor's stream is drained: what it sends next starts anew). A
  // frame being dropped stays dropped until its end.
  std::size_t clear();

  // How many runs of lost frame boundaries began since the last call.
  std::size_t take_lost_sync();

  static constexpr util::Clock::Duration kIncompleteFrameLimit = std::chrono::milliseconds(100);
  static constexpr std::size_t kSettledFrames = 8;
  // While frames flow, the next frame start is looked for among headers
  // announcing at most twice the longest frame yet, or this many bytes.
  static constexpr std::size_t kMinResyncFrameLimit = 64;
  // While frames flow, a header announcing more than this many times the
  // longest frame yet (or kMinResyncFrameLimit) is no frame.
  static constexpr std::size_t kFlowFrameGrowth = 16;
  // The longest binary frame taken while text sample lines flow: 256 samples.
  static constexpr std::size_t kMaxFrameInTextFlow = 6 + 2 * 256;

 private:
  struct Pieces;
  struct Cut;
  enum class Loss : std::uint8_t { Overlong, Stale, Implausible, Foreign };
  // What a cut frame tells about the stream.
  enum class FrameNote : std::uint8_t {
    Binary,              // a binary frame of format version 1
    OtherBinary,         // a binary frame of another version
    TextSample,          // a well-formed text sample line
    SamplerStartOrStop,  // "&tInStart ..." or a '#' line
    Other,
  };
  // How the rest of a dropped frame is skipped: up to its "\n", or up to the
  // next '~' or through the next "\n".
  enum class Drop : std::uint8_t { None, ToNewline, ToFrameStart };
  enum class FrameForm : std::uint8_t { Line, Binary };
  struct Overlong {
    FrameForm form = FrameForm::Line;
    std::size_t length = 0;  // 0: a line whose "\n" has not arrived
  };
  // An incomplete binary frame at the front, seen idle since `since`.
  struct Watch {
    std::uint64_t front = 0;  // `taken_` when it was first seen
    util::Clock::TimePoint since;
    std::uint64_t pause = 0;  // stream offset of the first byte sent after that pause
  };

  // Cuts every complete frame from the front of `unread`; the first
  // `scan_from` bytes of a text line at the front are known to hold no "\n".
  Cut cut_frames(const Pieces& unread, std::size_t scan_from, const SensorLabel& label,
                 std::vector<KyFrame>& out);
  // Whether the line at `pos` of `unread`, whose "\n" has not arrived, may
  // still be plausible while binary frames flow (kept apart from the cutting
  // loop: it runs about once a read).
  [[gnu::noinline]] static bool unfinished_line_plausible(const Pieces& unread, std::size_t pos);
  // Follows one cut frame (its first byte and what it tells): the settling of
  // doubtful boundaries and the flows of binary frames and text sample lines.
  void note_cut(std::uint8_t first, std::size_t length, FrameNote note);
  // The longest binary frame taken while frames flow, the longest yet being `longest`.
  static std::size_t flow_frame_limit(std::size_t longest);
  // Whether the whole line at `pos` of `unread` is plausible while binary frames flow.
  static bool whole_line_plausible(const Pieces& unread, std::size_t pos, std::size_t length);
  Pieces unread_pieces() const;
  void append(std::span<const std::uint8_t> bytes);
  void consume(std::size_t count);
  // Skips the bytes of the frame being dropped; returns what follows it.
  std::span<const std::uint8_t> skip_dropped(std::span<const std::uint8_t> bytes);
  // Warns, clears the ring (whose bytes belong to the line) and skips the
  // rest of the line as it arrives.
  void begin_line_drop(const SensorLabel& label);
  // Notes a lost frame boundary; `length` is that of the binary frame given
  // up (0: unknown).
  void lose_sync(Loss loss, std::size_t length, const SensorLabel& label, std::uint8_t version = 0);
  // While text sample lines flow: gives up the binary frame header (of
  // `length` bytes and format `version`) at the front, to be dropped by the
  // caller, and looks for the next whole line of known text.
  void begin_text_resync(std::size_t length, std::uint8_t version, const SensorLabel& label);
  // Drops bytes from the front of the ring up to the next whole line of known
  // text; true once the front is one, false while that is still open.
  bool find_line_start();
  // Discards the unread bytes and returns their number.
  std::size_t discard_unread();
  // While binary frames flow: gives up the frame at the front of the ring and
  // looks for the next frame start.
  void lose_sync_in_binary_flow(Loss loss, std::size_t length, const SensorLabel& label);
  // Drops bytes from the front of the ring up to the next trusted frame
  // start; true once the front is one, false while that is still open.
  // `idle`: the sensor has nothing more to send now.
  bool find_frame_start(bool idle);
  // Whether a frame may start at `pos` of `unread` (a '~', or the first
  // byte sent after a pause: `after_pause`).
  Plausible judge_frame_start(const Pieces& unread, std::size_t pos, bool after_pause,
                              bool idle) const;
  // Cuts the ring until it holds only an incomplete frame.
  void cut_ring(const SensorLabel& label, std::vector<KyFrame>& out);
  // Gives up the '~' at the front of the ring and skips to the next frame
  // start: a '~', the byte after a "\n", or the byte at stream offset `pause`.
  void resync_ring(std::size_t length, const SensorLabel& label,
                   std::optional<std::uint64_t> pause = std::nullopt);

  std::unique_ptr<std::uint8_t[]> ring_;
  std::size_t head_ = 0;  // index of the oldest unread byte
  std::size_t size_ = 0;  // unread bytes
  // Unread bytes of an incomplete text line at the front known to hold no "\n".
  std::size_t scanned_ = 0;
  Drop drop_ = Drop::None;
  std::uint64_t taken_ = 0;  // bytes that ever left the stream's front
  std::optional<Watch> watch_;
  bool in_doubt_ = false;      // boundaries lost and not settled since
  std::size_t settled_ = 0;    // well-formed frames in a row since
  std::size_t lost_sync_ = 0;  // runs of lost boundaries not yet taken
  bool binary_flow_ = false;
  bool resyncing_ = false;           // the front of the ring is no trusted frame start
  std::size_t longest_in_flow_ = 0;  // the longest binary frame since the flow began
  // Well-formed text sample lines since the sampler's last start or stop
  // (counted up to kSettledFrames).
  std::size_t text_samples_ = 0;
  bool text_resync_ = false;  // dropping lines up to the next whole line of known text
  // Stream offset of the first byte sent after the sensor last paused.
  std::optional<std::uint64_t> resume_at_;
};

}  // namespace tavo::sensors::ky::wire
