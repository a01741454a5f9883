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
// it may be a random byte whose "length" swallows what follows. A header is
// judged by what the stream does after it, never by its length alone, and
// where its bytes read both ways the sensor's own framing wins. A frame of any
// length up to the ring's is taken once its bytes are there, unless a run of
// whole units (lines of known text, binary frames of format 1) that starts at
// a '~' or after a "\n" within it shows the header was noise:
// - the run spans the frame's announced end and no unit starts right at that
//   end. Both are judged on the bytes up to 64 after the end (fewer where the
//   ring holds no more behind the frame), once they are there, so the verdict
//   does not depend on how the reads split; a pause right at the end confirms
//   the frame. A run that has a unit end right where the frame ends agrees
//   with the frame from there on, and the frame is taken;
// - the run is long: kNoiseRun.units whole units over kNoiseRun.bytes bytes
//   that end within the frame's length (this bounds how long a text stream
//   waits behind a noise header);
// - the sensor goes quiet (kQuietPolls idle polls in a row, `note_idle`) right
//   where whole units sent after an earlier pause end, short of the frame's end.
// Runs are judged in order from the header on, and the first undecided one
// holds the frame back. When one shows noise, the reader drops the header and
// the bytes before the run (one Warn line) and cuts on from the run. A header
// announcing more than the ring holds is given up at once (the frame could
// never complete); the reader resumes at the next '~' or after the next "\n".
//
// While binary frames flow (from a well-placed frame of format version 1 until
// the sampler's next start or stop line), a "\n" proves nothing: it is a common
// sample byte. Then a frame is taken only where one may start and only when it
// is plausible (frame_plausibility.h): a header of version 1, or a line of known
// printable text of any length. Anything else is noise, and the reader drops
// bytes up to the next frame start it can trust: a header of version 1 whose
// frame is followed by another plausible frame start (or by a pause of the
// sensor), or a plausible frame that the sensor sent right after a pause. Sample bytes that look
// like a line are never cut as one.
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
// stream of the sensor's own frames loses no byte this way, whatever their
// lengths, order and sample values and wherever the reads split or the sensor
// pauses, unless a frame's samples themselves read as a long run (above) or as
// whole units that end where the sensor goes quiet within the frame.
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
  // A read found nothing more to receive: the sensor has paused, so what it
  // sends next starts a frame, and an incomplete binary frame at the front
  // whose bytes since an earlier pause are whole units ending here was noise
  // (see above). Appends what that lets the reader cut to `out`.
  void note_idle(const SensorLabel& label, std::vector<KyFrame>& out);

  // Discards the unread bytes and returns their number, and forgets the text
  // flow (the sensor's stream is drained: what it sends next starts anew). A
  // frame being dropped stays dropped until its end.
  std::size_t clear();

  // How many runs of lost frame boundaries began since the last call.
  std::size_t take_lost_sync();

  static constexpr std::size_t kSettledFrames = 8;
  // A run of whole units that ends within a binary frame's length and shows
  // its header was noise: at least `units` of them over at least `bytes` bytes.
  struct RunBound {
    std::size_t units;
    std::size_t bytes;
  };
  // For a header where a frame may start.
  static constexpr RunBound kNoiseRun{16, 512};
  // For a header found while the reader looks for a frame start after noise.
  static constexpr RunBound kResyncRun{4, 0};
  // Idle polls in a row after which the sensor counts as quiet.
  static constexpr std::size_t kQuietPolls = 4;
  // Pauses of the sensor remembered for the frame at the front.
  static constexpr std::size_t kPausesKept = 8;

 private:
  struct Pieces;
  struct Cut;
  enum class Loss : std::uint8_t { Overlong, Implausible, Foreign, Interrupted };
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
  // How the bytes within a binary frame's length read.
  struct Body {
    enum class Kind : std::uint8_t { Clear, Pending, Refuted } kind = Kind::Clear;
    // Refuted: where the run of units starts; Pending: the first position not yet judged.
    std::size_t at = 0;
  };
  // How a run of whole units from a position inside a binary frame bears on
  // the frame: it fails, the frame holds against it, it shows the header was
  // noise, or what decides has not arrived yet.
  enum class Chain : std::uint8_t { Fails, Holds, Refutes, Waits };
  // A run of whole units from some position.
  struct Run {
    Plausible verdict = Plausible::NotYet;  // Yes: as many units as asked for
    std::size_t units = 0;
    std::size_t end = 0;  // just after the last whole unit
  };

  // Cuts every complete frame from the front of `unread`; the first
  // `scan_from` bytes of a text line at the front are known to hold no "\n",
  // and the first `body_from` bytes of a binary frame there to start no run that
  // may still decide against it.
  // `idle`: the sensor has paused after the last of them.
  Cut cut_frames(const Pieces& unread, std::size_t scan_from, std::size_t body_from, bool idle,
                 const SensorLabel& label, std::vector<KyFrame>& out);
  // Judges the bytes within the binary frame of `length` bytes at `pos`, from
  // `from` on; a run within them as long as `run` shows that the header was noise.
  static Body judge_body(const Pieces& unread, std::size_t pos, std::size_t length,
                         std::size_t from, const RunBound& run, bool idle);
  // Judges the run of units from `at` against the binary frame of `length`
  // bytes that ends at `limit`.
  [[gnu::noinline]] static Chain judge_chain(const Pieces& unread, std::size_t at,
                                             std::size_t limit, std::size_t length,
                                             const RunBound& run, bool idle);
  // The run of at most `wanted` whole units from `pos`, each ending by `limit`.
  static Run run_at(const Pieces& unread, std::size_t pos, std::size_t limit, std::size_t wanted);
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
  // byte sent after a pause: `after_pause`). `at`: the
  // start of a run that shows a header at `pos` to be noise (Yes), or where
  // the judging of its bytes goes on (NotYet); `body_from` as for cut_frames.
  Plausible judge_frame_start(const Pieces& unread, std::size_t pos, bool after_pause, bool idle,
                              std::size_t body_from, std::size_t& at) const;
  // Cuts the ring until it holds only an incomplete frame (`idle` as for cut_frames).
  void cut_ring(const SensorLabel& label, std::vector<KyFrame>& out, bool idle = false);
  // Gives up the '~' at the front of the ring and skips to the next frame
  // start: a '~' or the byte after a "\n".
  void resync_ring(std::size_t length, const SensorLabel& label);
  // Where the bytes of the incomplete binary frame at the front, sent since a
  // remembered pause, are whole units that end where the sensor now paused.
  std::optional<std::size_t> units_since_pause() const;

  std::unique_ptr<std::uint8_t[]> ring_;
  std::size_t head_ = 0;  // index of the oldest unread byte
  std::size_t size_ = 0;  // unread bytes
  // Unread bytes of an incomplete text line at the front known to hold no "\n".
  std::size_t scanned_ = 0;
  Drop drop_ = Drop::None;
  std::uint64_t taken_ = 0;  // bytes that ever left the stream's front
  // The first bytes of a binary frame at the front known to start no run that
  // may still decide against it.
  std::size_t front_scan_ = 0;
  bool in_doubt_ = false;      // boundaries lost and not settled since
  std::size_t settled_ = 0;    // well-formed frames in a row since
  std::size_t lost_sync_ = 0;  // runs of lost boundaries not yet taken
  bool binary_flow_ = false;
  bool resyncing_ = false;  // the front of the ring is no trusted frame start
  // Well-formed text sample lines since the sampler's last start or stop
  // (counted up to kSettledFrames).
  std::size_t text_samples_ = 0;
  bool text_resync_ = false;  // dropping lines up to the next whole line of known text
  // Stream offset of the first byte sent after the sensor last paused.
  std::optional<std::uint64_t> resume_at_;
  // Idle polls in a row since the last byte arrived (counted up to kQuietPolls).
  std::size_t quiet_polls_ = 0;
  // The same for the last kPausesKept pauses (0: none), the latest at `next_pause_ - 1`.
  std::array<std::uint64_t, kPausesKept> pauses_{};
  std::size_t next_pause_ = 0;
};

}  // namespace tavo::sensors::ky::wire
