// How the back end's messages reach one device thread: at once, merged into a
// repeat still waiting in its message channel (waiting_messages.h), or, for the
// client commands to a busy thread, through the thread's command backlog
// (command_backlog.h) with refusals past its bound; and the feeding of the
// backlogs into the message channels at every pass.
//
// A send that finds a message channel closed marks the record ended and
// announces the end once on the disconnect channel. BACKEND thread only; it
// works on the back end's records of its device threads (active_sensor.h).
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "backend/active_sensor.h"
#include "backend/command_backlog.h"
#include "protocol/bridge_error.h"
#include "transport/device_channels.h"

namespace tavo::backend {

class SensorDelivery {
 public:
  // Client commands of one client that wait in the back end for one device
  // thread (CommandBacklog); past it that client's are refused (one Warn and
  // one error event per run of refusals, a count when the backlog has emptied).
  static constexpr std::size_t kSensorQueueBound = CommandBacklog::kDefaultShare;
  // Client commands a device thread's message channel holds at once; the rest
  // wait in its backlog and are handed on at every pass. Small, so that a stop
  // or close, which goes ahead of the backlog, waits behind a few commands at
  // most (a Ky configuration costs a sensor exchange of about 20 ms) and the
  // watchdog's probes are answered in time.
  static constexpr std::size_t kChannelWindow = 8;

  // Whether a client command to a device thread may wait in its backlog and be
  // refused past the bound. The back end's own messages (probes, restarts,
  // closes, device-info requests) always go at once; so do the commands that
  // stop or close a sensor (StopSampling, CloseDevice, CloseDevices), which
  // also drop the waiting commands they make moot; they are never refused,
  // but a repeat of one still waiting in the channel is merged into it, and a
  // close of another sensor is not sent at all. A command that names another
  // sensor (and would do nothing here) is not kept waiting for a busy one.
  enum class Admission { Always, WithinBound };

  // Refusals are reported to the clients on `events`; ends found by a send on
  // `disconnects`.
  SensorDelivery(transport::EventSender events, DisconnectSender disconnects);

  // Sends `message` on the sensor's message channel and notes it for the
  // merging of repeats; false, with nothing else done, when the channel is
  // closed. Every message to a device thread goes through here.
  static bool post(ActiveSensor& sensor, transport::SensorMessage message);
  // Sends `message` to `sensor`; the first send that finds the channel closed
  // marks the record ended and notifies the disconnect, later ones only fail.
  std::expected<void, protocol::BridgeError> send_to(ActiveSensor& sensor,
                                                     transport::SensorMessage message);
  // Sends `message` to `sensor` at once, merges it into a repeat still
  // waiting, or puts a client command in its backlog (refused, reported once
  // per run, when the backlog is full).
  std::expected<void, protocol::BridgeError> deliver(ActiveSensor& sensor,
                                                     transport::SensorMessage message,
                                                     Admission admission);
  // Hands each device thread the commands of its backlog that its message
  // channel has room for; ends a busy run once a backlog has emptied.
  void feed_backlogs(std::vector<ActiveSensor>& sensors);

 private:
  transport::EventSender events_;
  DisconnectSender disconnects_;
};

}  // namespace tavo::backend
