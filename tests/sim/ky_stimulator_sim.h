// The analogue output of a simulated Dravon T1 stimulator: the part of the Ky
// sensor simulator (ky_sensor_sim.h) that answers the output inquiries and
// commands and takes sample uploads into per-channel output buffers, which
// play one sample per output interval while the sensor's sampler runs.
//
// It answers:
//   "?out/nachans", "?out/chaC/gainlist|getgainid|label|flags",
//   "?out/sampler/interval|intervallist|buffersize", "?out/sampler/chaC/isenabled",
//   "?dev/maxlinelen", ">out/sampler/chaC/enable|disable|setinterval N",
//   ">out/chaC/setgainid G"
//   uploads (one write each): ">out/sampler/chaC/samples\n" 0x00, count u16 LE,
//     then for a count above 0 (and optionally for 0) placement i64 LE (0:
//     drop what waits first, -1: append), then the samples i16 LE; answered
//     "<OK:<oldest>,<newest>,<space>" where oldest is the index of the next
//     sample to play, newest the index after the last one queued and space
//     what the buffer can still take. A message longer than the line length
//     gets "^line too long", more samples than fit "^buffer full", a malformed
//     one "^bad samples message"; none of these changes the buffer.
// When an enabled channel has nothing to play at a sample's time it sends
// "&uunderflow ch<C>,<sample index>" once, and again only after new samples
// have arrived and run out.
//
// Thread-safe: every member locks the object's mutex. The owning sensor
// simulator calls it with its own lock held; the object never calls back.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.h"

namespace sim {

struct KyStimulatorConfig {
  std::uint32_t channels = 2;        // the "?out/nachans" answer
  std::uint32_t buffer_size = 4000;  // samples per channel buffer
  bool reports_buffer_size = true;   // false: "?out/sampler/buffersize" gets no answer
  std::uint32_t max_line_len = 256;  // the "?dev/maxlinelen" answer
  std::uint32_t interval_us = 1000;  // until set
  std::string interval_list = "50,100,200,500,1000,2000";
  std::string gain_list = "0:1x,1:2x,2:5x";
};

class KyStimulatorSim {
 public:
  using Time = tavo::util::Clock::TimePoint;

  struct Upload {
    std::uint8_t channel = 0;
    std::uint16_t count = 0;
    std::optional<std::int64_t> placement;  // absent in the set-up query
    std::vector<std::int16_t> samples;
    std::vector<std::uint8_t> bytes;  // the message as written
  };

  explicit KyStimulatorSim(KyStimulatorConfig config = {});

  // The reply to a text line addressed to the output, or none when the line
  // is not one (the sensor then answers it itself).
  std::optional<std::vector<std::string>> reply(std::string_view line, Time now);
  // Whether `bytes`, one write, is an upload message.
  static bool is_upload(std::span<const std::uint8_t> bytes);
  // Takes one upload message; returns the reply lines.
  std::vector<std::string> upload(std::span<const std::uint8_t> bytes, Time now);

  // The sensor's sampler starts playing at `at` / stops; a power cycle
  // forgets everything but the configuration.
  void start(Time at);
  void stop(Time now);
  void power_cycle();
  // Plays the buffers up to `now` and returns the lines sent on its own
  // since the last call, each with the time it is ready.
  std::vector<std::pair<Time, std::string>> advance(Time now);

  // ---- what the host did
  std::vector<Upload> uploads() const;  // set-up queries and polls included
  std::vector<std::int16_t> played(std::uint8_t channel) const;
  std::size_t waiting(std::uint8_t channel) const;
  bool enabled(std::uint8_t channel) const;
  std::uint32_t interval_us() const;

 private:
  struct Channel {
    bool enabled = false;
    std::int32_t gain_id = 0;
    std::deque<std::int16_t> waiting;
    std::vector<std::int16_t> played;
    std::uint64_t next_index = 0;  // index of the next sample to play
    bool underflowed = false;      // dry since its last underflow line
  };

  Channel* channel_locked(std::uint64_t number);
  void play_locked(Time now);
  std::string status_locked(const Channel& channel) const;

  KyStimulatorConfig config_;
  mutable std::mutex mutex_;
  std::vector<Channel> channels_;  // only the first 255 have numbers
  std::uint32_t interval_us_;
  std::optional<Time> started_;
  std::uint64_t next_slot_ = 0;  // sample slots since the start already played
  std::vector<Upload> uploads_;
  std::vector<std::pair<Time, std::string>> outbox_;
};

}  // namespace sim
