// The Dravon T1 stimulator's device type: the product row "JQ-MAF" and the
// state of its analogue output.
//
// A client picks one output channel when it starts sampling and sends the
// first samples with the start; more samples (appended) or a new waveform
// (replacing what waits) follow as commands. The object caches what the
// device has not received yet, uploads as much as the device buffer has room
// for on every pass of the sensor loop, and asks the clients for more
// (FillAnalogOutSamples) before the cache runs dry: below 0.3 s of output,
// up to 0.5 s, once per waveform generation until samples arrive.
//
// A new object has no output channel configured. Owned by its sensor and
// called on the sensor's thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sensors/ky/driver/device_types.h"
#include "sensors/ky/protocol/analog_out_protocol.h"

namespace tavo::sensors::ky::driver {

// Channel numbers are 8-bit: a device that reports more output channels has
// only the first 255 described, enabled or disabled.
inline constexpr std::uint32_t kMaxOutputChannels = 255;

// The configured output channel.
struct AnalogOutChannel {
  std::uint8_t channel = 0;                             // counts from 1
  std::uint32_t sampler_interval = 0;                   // µs per output sample
  wire::SamplesStatus status;                           // the device's last reported buffer state
  std::optional<std::uint32_t> fill_request_in_flight;  // generation asked for more
  SamplesAction samples_action = SamplesAction::Append;
  std::uint32_t samples_generation = 0;
  std::uint32_t initial_space = 0;         // buffer space reported at set-up
  std::deque<std::int16_t> samples_cache;  // not uploaded yet, oldest first; bounded
  std::uint32_t sampler_buffer_size = 0;   // or initial_space when not told
  std::uint32_t max_line_len = 0;

  // "AnalogOutChannel(channel: 1, sampler_interval: 1000, status: SamplesStatus(...),
  // fill_request_in_flight: None, samples_action: Append, samples_generation: 3,
  // initial_space: 4000, samples_cache_len: 12)"
  std::string text() const;
};

class DravonT1 final : public ProductDeviceType {
 public:
  explicit DravonT1(const wire::ProductEntry& entry) : ProductDeviceType(entry) {}

  // Replaces `out_analog_status` and `out_analog_sampler_status` with what the
  // device describes; inquiries that fail leave their fields absent. Never fails.
  KyResult<void> device_static_info(KySensor& sensor, protocol::DeviceStaticInfo& info) override;
  // Drops the configured channel first. Without `channel`: disables every
  // output. With it: refuses (InvalidParameters) a channel outside 1 to the
  // count the device reports now; else enables that output, disables the others, sets its
  // interval and gain, reads the line length, the buffer's status and size,
  // and configures the channel with the start's samples in the cache.
  KyResult<void> start_analog_out(
      KySensor& sensor, const std::optional<protocol::StartAnalogOutChannel>& channel) override;
  // Append: samples of the configured channel and a generation not older than
  // the configured one join the cache (others are dropped with a Warn line).
  // Replace: samples of the configured channel become the cache and their
  // generation the configured one. The cache holds at most
  // `samples_cache_bound` samples: what does not fit is dropped with a Warn
  // line. Never fails.
  KyResult<void> analog_out_samples(KySensor& sensor, SamplesAction action, std::uint8_t channel,
                                    std::uint32_t samples_generation,
                                    std::vector<std::int16_t> samples) override;
  // One pass: uploads what the buffer has room for (a status poll when
  // nothing), refreshes the status and asks for more samples when the cache
  // runs low. On failure the samples taken for the pass are lost.
  KyResult<void> fill_analog_out(KySensor& sensor, const transport::EventSender& events) override;
  std::optional<std::string> analog_out_info() const override;

  const std::optional<AnalogOutChannel>& configured_channel() const { return out_; }

  static KyResult<std::uint32_t> query_num_channels(KySensor& sensor);
  static KyResult<std::uint32_t> query_buffer_size(KySensor& sensor);
  static KyResult<std::uint32_t> query_max_line_len(KySensor& sensor);
  static KyResult<void> set_sampler_interval(KySensor& sensor, std::uint8_t channel,
                                             std::uint32_t interval);
  static protocol::AnalogOutSamplerStatus query_sampler_status(KySensor& sensor);

 private:
  std::optional<AnalogOutChannel> out_;
};

}  // namespace tavo::sensors::ky::driver
