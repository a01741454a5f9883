// The channels of the sensor back end and its record of one running device
// thread (the device thread's own channels: transport/device_channels.h).
//
// Channels (unbounded, multi-producer; closed for the receiver when every
// sender is gone, for the senders when the receiver is gone):
//   backend command channel   BackendCommand   command handler -> back end
//   backend response channel  BackendResponse  back end -> command handler
//   disconnect channel        instance id      device-thread wrappers, back end -> command handler
// The command handler makes them anew for every back end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "backend/backend_messages.h"
#include "backend/command_backlog.h"
#include "backend/waiting_messages.h"
#include "transport/device_channels.h"
#include "transport/sensor_id.h"
#include "util/channel.h"

namespace tavo::backend {

using BackendCommandSender = util::Sender<BackendCommand>;
using BackendCommandReceiver = util::Receiver<BackendCommand>;
using BackendResponseSender = util::Sender<BackendResponse>;
using BackendResponseReceiver = util::Receiver<BackendResponse>;
using DisconnectSender = util::Sender<std::string>;
using DisconnectReceiver = util::Receiver<std::string>;

// The back end's record of one running device thread. Dropping it closes both
// channel ends; the device thread then finds its message channel closed.
struct ActiveSensor {
  transport::SensorMessageSender messages;
  transport::SensorResponseReceiver responses;
  transport::SensorId sensor_id;
  // The last response, or the registration.
  device_sync::Instant last_response{};
  std::uint32_t error_count = 0;
  // Set when a send found the message channel closed: the end is announced
  // then, once, and the record is dropped before the next command.
  bool ended = false;
  // Client commands waiting for room in the message channel.
  CommandBacklog backlog{};
  // Commands refused since the backlog was last empty.
  std::uint32_t refused = 0;
  // What was sent on `messages`, for the merging of repeats (every send goes
  // through SensorDelivery, sensor_delivery.h).
  WaitingMessages sent{};
};

}  // namespace tavo::backend
