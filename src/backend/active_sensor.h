// The channels of the sensor back end, the back end's record of one running
// device thread, and the function object that runs a device on its thread.
//
// Channels (unbounded, multi-producer; closed for the receiver when every
// sender is gone, for the senders when the receiver is gone):
//   backend command channel   BackendCommand   command handler -> back end
//   backend response channel  BackendResponse  back end -> command handler
//   disconnect channel        instance id      device-thread wrappers, back end -> command handler
//   event channel             ClientEvent      back end, device threads, ... -> event pump
//   sensor message channel    SensorMessage    back end (one ActiveSensor) -> one device thread
//   sensor response channel   SensorResponse   one device thread -> back end (one ActiveSensor)
// The command handler makes the first three anew for every back end, `main`
// the event channel, and the back end the last two when it starts a device thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "backend/sensor_id.h"
#include "backend/sensor_messages.h"
#include "protocol/client_event.h"
#include "util/channel.h"

namespace tavo::backend {

using BackendCommandSender = util::Sender<BackendCommand>;
using BackendCommandReceiver = util::Receiver<BackendCommand>;
using BackendResponseSender = util::Sender<BackendResponse>;
using BackendResponseReceiver = util::Receiver<BackendResponse>;
using DisconnectSender = util::Sender<std::string>;
using DisconnectReceiver = util::Receiver<std::string>;
using EventSender = util::Sender<protocol::ClientEvent>;
using EventReceiver = util::Receiver<protocol::ClientEvent>;
using SensorMessageSender = util::Sender<SensorMessage>;
using SensorMessageReceiver = util::Receiver<SensorMessage>;
using SensorResponseSender = util::Sender<SensorResponse>;
using SensorResponseReceiver = util::Receiver<SensorResponse>;

// Runs one opened device: called once, on the device thread, with the thread's
// message receiver, response sender and an event sender; returns when the
// device is finished. Made by a transport back end for a sensor it opened.
using DeviceHandler =
    std::move_only_function<void(SensorMessageReceiver, SensorResponseSender, EventSender)>;

// The back end's record of one running device thread. Dropping it closes both
// channel ends; the device thread then finds its message channel closed.
struct ActiveSensor {
  SensorMessageSender messages;
  SensorResponseReceiver responses;
  SensorId sensor_id;
  // The last response, or the registration.
  Instant last_response{};
  std::uint32_t error_count = 0;
  // Set when a send found the message channel closed: the end is announced
  // then, once, and the record is dropped before the next command.
  bool ended = false;
  // Commands refused since the message queue last had room.
  std::uint32_t refused = 0;
};

}  // namespace tavo::backend
