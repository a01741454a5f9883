// The channels of one device thread and the function object that runs a device
// on its thread.
//
// Channels (unbounded, multi-producer; closed for the receiver when every
// sender is gone, for the senders when the receiver is gone):
//   event channel             ClientEvent      back end, device threads, ... -> event pump
//   sensor message channel    SensorMessage    back end (one ActiveSensor) -> one device thread
//   sensor response channel   SensorResponse   one device thread -> back end (one ActiveSensor)
// `main` makes the event channel, the back end the other two when it starts a
// device thread.
#pragma once

#include <functional>

#include "protocol/client_event.h"
#include "transport/sensor_messages.h"
#include "util/channel.h"

namespace tavo::transport {

using EventSender = util::Sender<protocol::ClientEvent>;
using EventReceiver = util::Receiver<protocol::ClientEvent>;
using SensorMessageSender = util::Sender<SensorMessage>;
using SensorMessageReceiver = util::Receiver<SensorMessage>;
using SensorResponseSender = util::Sender<SensorResponse>;
using SensorResponseReceiver = util::Receiver<SensorResponse>;

// Runs one opened device: called once, on the device thread, with the thread's
// message receiver, response sender and an event sender; returns when the
// device is finished. Made by a transport for a sensor it opened.
using DeviceHandler =
    std::move_only_function<void(SensorMessageReceiver, SensorResponseSender, EventSender)>;

}  // namespace tavo::transport
