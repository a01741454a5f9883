// What one device thread's message channel still holds, as far as the back end
// needs it to merge repeated messages: where in the order of sends the last
// stop, close and device-record request went, and the messages since that
// would part a repeat from them.
//
// A stop, a close or a device-record request that finds one of its kind still
// waiting in the channel is merged into it (not sent again) when nothing sent
// after the waiting one could change what it does, so that the thread does
// the same with or without the repeat:
//   stop, close     no sampling start, device restart or restart request since
//                   (the thread still acts on what follows a close: a start
//                   behind it starts the sampler, and only the repeated close
//                   stops it again);
//   record request  only liveness probes and other record requests since.
// Everything else is always sent. So a flood of stops, closes or list
// requests costs one waiting message each, and a probe sent behind them is
// answered as soon as the thread has done what came before the flood.
//
// A plain value in the back end's record of the device thread (active_sensor.h);
// BACKEND thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/device_channels.h"

namespace tavo::backend {

class WaitingMessages {
 public:
  // What a message is to the merging rules.
  enum class Kind {
    Stop,           // StopSampling
    Close,          // CloseDevices, or CloseDevice of this sensor
    RecordRequest,  // DevicesInfo
    Start,          // StartSampling, RestartDevice, the back end's Restart
    Probe,          // the back end's StatusCheck
    Other,
  };
  // The kind of `message` for the device thread of the sensor `serial_number`.
  static Kind kind_of(const transport::SensorMessage& message, std::string_view serial_number);

  // Whether a new message of `kind` repeats one still waiting, given that the
  // channel holds `queued` messages (Sender::queued) now.
  bool merges(Kind kind, std::size_t queued) const;
  // Notes a message of `kind` as handed to the channel.
  void sent(Kind kind);

  std::uint64_t sent_count() const { return sent_; }

 private:
  // Whether the message sent as number `at` (from 1; 0: none) is still in the channel.
  bool waiting(std::uint64_t at, std::size_t queued) const;

  std::uint64_t sent_ = 0;
  std::uint64_t last_stop_ = 0;
  std::uint64_t last_close_ = 0;
  std::uint64_t last_request_ = 0;
  std::uint64_t last_start_ = 0;
  // The last message that is neither a probe nor a record request.
  std::uint64_t last_other_ = 0;
};

}  // namespace tavo::backend
