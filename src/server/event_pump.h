// The event pump: takes every event of the event channel, keeps the server's
// counters, encodes the event once as JSON and queues that one text to every
// connected client. Runs on its own thread; the only reader of the channel.
#pragma once

#include <atomic>
#include <cstddef>

#include "protocol/client_event.h"
#include "server/server_state.h"
#include "util/channel.h"
#include "util/clock.h"

namespace tavo::server {

using EventReceiver = util::Receiver<protocol::ClientEvent>;
using EventSender = util::Sender<protocol::ClientEvent>;

// Counts the event and, for a status event, fills in `events_transmitted`,
// `sample_bytes_sent` and `clients_connected`; sample events add their sample
// bytes. Called by the pump for every event before it is encoded.
void account_event(protocol::ClientEvent& event, ServerState& state, util::Clock& clock);

// Encodes and broadcasts events until the channel closes (or, when `stopping`
// is given, soon after it is set, once the events queued at that moment are
// broadcast). A client whose queued bytes would pass `max_queued_bytes` is
// dropped.
void event_pump(EventReceiver& events, ServerState& state, util::Clock& clock,
                std::size_t max_queued_bytes, const std::atomic<bool>* stopping = nullptr);

}  // namespace tavo::server
