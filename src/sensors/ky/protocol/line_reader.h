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
// it may be a random byte whose "length" swallows what follows. The stream's
// own framing is the rule, and a header is given up only where that framing
// cannot be right, never for what its samples look like or for pauses within
// its length (a frame's samples are any values, and the sensor may stall
// anywhere in a frame):
// - a header announcing more than the ring holds is given up at once (the
//   frame could never complete); the reader resumes at the next '~' or after
//   the next "\n";
// - a header that agrees with the sensor's frames since its sampler's start
//   (format 1, and the sample count of the last frame on its channel, or of
//   the last frame on any channel when none came on its own) is taken once its
//   bytes are there;
// - any other header is taken once its bytes are there and what follows its
//   announced end may be what a sensor sends next: the header of a format-1
//   frame that fits the ring, or the start of a line of known text (an empty
//   line, a class character or 'S', known event names). That is judged on the
//   bytes up to 64 after the end (fewer where the ring holds no more behind
//   the frame), once they are there, so the verdict does not depend on how
//   the reads split; a pause of the sensor before them lets what it sent so
//   far stand. Until then the frame and the bytes behind it wait, so a header
//   holds the stream back at most until its announced length and those bytes
//   have arrived. When what follows is nothing a sensor sends, the header was
//   noise: the reader drops its '~' (one Warn line) and reads the bytes behind
//   it again from the next frame start it can trust (as below; outside the
//   flows, the next whole line of known text), so that noise costs at most what the stream's own
//   framing would cut wrongly: a noise header whose announced end falls where a unit of the stream
//   starts is taken as a frame, as that framing takes it.
//
// While binary frames flow (from a well-placed frame of format version 1 until
// the sampler's next start or stop line), and from the sampler's start line
// ("&tInStart") to its stop line ('#'), while the sensor streams its samples, a
// "\n" proves nothing: it is a common sample byte. Then a frame is taken only
// where one may start and only when it is plausible (frame_plausibility.h): a
// header of version 1, or a line of known printable text of any length.
// Anything else is noise, and the reader drops bytes up to the next frame
// start it can trust: a header that agrees with the sensor's frames, a header
// of version 1 whose frame is followed by what a sensor sends (or by a pause
// of the sensor) and that no such start overtakes within its length, a
// plausible frame that the sensor sent right after a pause, or four whole
// lines of known text in a row after a "\n". Sample bytes that look like
// a line are never cut as one where a frame boundary is sure.
//
// While text sample lines flow (kSettledFrames well-formed '+' lines since the
// sampler's last start or stop line, with no binary frame among them), a '~'
// at a line start whose format is not 1 is line noise whose "length" would
// swallow the text behind it: the reader drops it, and every line behind it, up
// to the next whole line of known text (plausible_text_line), and cuts on from
// there.
//
// The first loss of a boundary after well-formed frames logs a Warn line and
// counts once (`take_lost_sync`); more losses count again only after
// kSettledFrames frames in a row that start with a known class character. A
// stream of the sensor's own frames and lines loses no byte this way and gains
// none, whatever their lengths, order and sample values and wherever the reads
// split or the sensor pauses.
//
// Nothing else is ever discarded: a read larger than the ring is taken in
// pieces, cutting as it goes.
//
// Owned by one sensor and used on that sensor's thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sensors/ky/protocol/frame_plausibility.h"
#include "sensors/ky/protocol/line_classes.h"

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
  // A read found nothing more to receive: the sensor has paused, so a binary
  // frame whose end was waiting for what follows it is decided on what has
  // arrived (see above), and after noise what the sensor sends next may start
  // a frame. Appends what that lets the reader cut to `out`.
  void note_idle(const SensorLabel& label, std::vector<KyFrame>& out);

  // Discards the unread bytes and returns their number, and forgets the text
  // flow and the sensor's frame pattern (the sensor's stream is drained: what
  // it sends next starts anew). A frame being dropped stays dropped until its end.
  std::size_t clear();

  // How many runs of lost frame boundaries began since the last call.
  std::size_t take_lost_sync();

  static constexpr std::size_t kSettledFrames = 8;

 private:
  struct Pieces;
  struct Cut;
  enum class Loss : std::uint8_t { Overlong, Implausible, Foreign, Refuted };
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
  // Cuts every complete frame from the front of `unread`; the first
  // `scan_from` bytes of a text line at the front are known to hold no "\n".
  // `idle`: the sensor has paused after the last of them.
  Cut cut_frames(const Pieces& unread, std::size_t scan_from, bool idle, const SensorLabel& label,
                 std::vector<KyFrame>& out);
  // Whether the binary frame header at `pos` of `unread` (its six bytes all
  // present) agrees with the sensor's frames since its sampler's start: of
  // format 1, with the sample count of the last frame on its channel, or of
  // the last frame on any channel when none came on its own.
  bool agrees(const Pieces& unread, std::size_t pos) const;
  // Whether the line at `pos` of `unread`, whose "\n" has not arrived, may
  // still be plausible while binary frames flow (kept apart from the cutting
  // loop: it runs about once a read).
  [[gnu::noinline]] static bool unfinished_line_plausible(const Pieces& unread, std::size_t pos,
                                                          std::size_t scan_from);
  // Follows one cut frame (its first byte and what it tells): the settling of
  // doubtful boundaries and the flows of binary frames and text sample lines.
  void note_cut(std::uint8_t first, FrameNote note);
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
  // byte sent after a pause: `after_pause`); `idle` as for cut_frames.
  Plausible judge_frame_start(const Pieces& unread, std::size_t pos, bool after_pause,
                              bool idle) const;
  // While looking for a frame start after noise: whether the header at `pos`
  // of `unread`, which does not agree with the sensor's frames and waits for
  // its end, is overtaken within its length by a frame start with more
  // evidence (a header that agrees, or what the sensor sent after its latest
  // pause). Notes in `overtake_from_` how far its bytes were looked at.
  bool overtaken(const Pieces& unread, std::size_t pos, bool idle);
  // Gives up the binary frame header of `length` bytes at the front, whose
  // '~' the caller drops, and reads what follows it again.
  void read_on_after_refuted(std::size_t length, const SensorLabel& label);
  // Cuts the ring until it holds only an incomplete frame (`idle` as for cut_frames).
  void cut_ring(const SensorLabel& label, std::vector<KyFrame>& out, bool idle = false);
  // Gives up the '~' at the front of the ring and skips to the next frame
  // start: a '~' or the byte after a "\n".
  void resync_ring(std::size_t length, const SensorLabel& label);

  std::unique_ptr<std::uint8_t[]> ring_;
  std::size_t head_ = 0;  // index of the oldest unread byte
  std::size_t size_ = 0;  // unread bytes
  // Unread bytes of an incomplete text line at the front known to hold no "\n".
  std::size_t scanned_ = 0;
  Drop drop_ = Drop::None;
  std::uint64_t taken_ = 0;     // bytes that ever left the stream's front
  bool after_newline_ = false;  // the last byte that left the ring was a "\n"
  bool in_doubt_ = false;       // boundaries lost and not settled since
  std::size_t settled_ = 0;     // well-formed frames in a row since
  std::size_t lost_sync_ = 0;   // runs of lost boundaries not yet taken
  bool binary_flow_ = false;
  // The sampler's start line came and no stop line since: the sensor streams
  // its samples, and noise is told from them as while binary frames flow.
  bool sampling_ = false;
  bool resyncing_ = false;  // the front of the ring is no trusted frame start
  // Well-formed text sample lines since the sampler's last start or stop
  // (counted up to kSettledFrames).
  std::size_t text_samples_ = 0;
  bool text_resync_ = false;  // dropping lines up to the next whole line of known text
  // The bytes of the header at the front that `overtaken` has looked at.
  std::size_t overtake_scan_ = 0;
  std::size_t overtake_from_ = 0;
  // Stream offset of the first byte sent after the sensor last paused.
  std::optional<std::uint64_t> resume_at_;
  // By channel byte: 1 + the sample count of the last format-1 frame taken
  // on that channel since the sampler's last start or stop (0: none).
  std::array<std::uint32_t, 256> frame_counts_{};
  std::uint32_t last_count_ = 0;  // the same for the last such frame on any channel
};

}  // namespace tavo::sensors::ky::wire
