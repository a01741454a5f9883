#include "server/event_pump.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <vector>

#include "server/message_pool.h"
#include "util/log.h"

namespace tavo::server {

void account_event(protocol::ClientEvent& event, ServerState& state, util::Clock& clock) {
  state.stats.count_event();
  protocol::OkEvent* ok = event.ok_event();
  if (!ok) return;
  if (auto* status = std::get_if<protocol::TAVoStatus>(&ok->value)) {
    const auto counters = state.stats.status_counters(state.clients);
    status->events_transmitted = counters.events_transmitted;
    status->sample_bytes_sent = counters.sample_bytes_sent;
    status->clients_connected = counters.clients_connected;
  } else if (auto* series = std::get_if<protocol::OkEvent::TimeSeriesData>(&ok->value)) {
    if (series->samples.empty()) return;
    std::uint64_t n = 0;
    for (const auto& s : series->samples) n += s.values.size();
    state.stats.add_sample_bytes(n, clock.now());
  } else if (auto* binary = std::get_if<protocol::OkEvent::BinTimeSeriesData>(&ok->value)) {
    if (binary->samples.empty()) return;
    std::uint64_t n = 0;
    for (const auto& s : binary->samples) n += s.bytes.size() / 2;
    state.stats.add_sample_bytes(n, clock.now());
  }
}

namespace {

// Events already waiting that one broadcast takes along with the first: a
// burst reaches each client with one wake-up per batch, a lone event at once.
constexpr std::size_t kBatchEvents = 64;

// Accounts and encodes `event` into `batch`; an event that cannot be encoded is
// logged and left out.
void encode_one(protocol::ClientEvent& event, ServerState& state, util::Clock& clock,
                MessagePool& pool, std::vector<OutgoingMessage>& batch) {
  account_event(event, state, clock);
  const protocol::OkEvent* ok = event.ok_event();
  if (!ok || !std::holds_alternative<protocol::OkEvent::Log>(ok->value))
    TAVO_TRACE("Event: {}", event);

  OutgoingMessage text;
  try {
    text = pool.make([&event](std::string& out) {
      out.reserve(128);
      event.serialize(out);
    });
  } catch (const std::bad_alloc& e) {
    TAVO_ERROR("Unable to create json {}", e.what());
    return;
  }
  batch.push_back(std::move(text));
}

// The pump's reused buffers: the events taken behind the first of a batch
// (with one hold of the queue's lock, which the producers need), and the
// batch's encoded texts.
struct PumpBuffers {
  std::vector<protocol::ClientEvent> waiting;
  std::vector<OutgoingMessage> batch;
};

// Encodes `first` and at most `more` events queued behind it, then queues them
// to every client.
void pump_batch(protocol::ClientEvent& first, EventReceiver& events, std::size_t more,
                ServerState& state, util::Clock& clock, std::size_t max_queued_bytes,
                MessagePool& pool, PumpBuffers& buffers) {
  auto& batch = buffers.batch;
  batch.clear();
  encode_one(first, state, clock, pool, batch);
  buffers.waiting.clear();
  events.try_recv_some(buffers.waiting, more);
  for (auto& next : buffers.waiting) encode_one(next, state, clock, pool, batch);
  buffers.waiting.clear();
  if (!batch.empty()) state.clients.broadcast(batch, max_queued_bytes);
  batch.clear();  // the clients hold the messages now
}

}  // namespace

void event_pump(EventReceiver& events, ServerState& state, util::Clock& clock,
                std::size_t max_queued_bytes, const std::atomic<bool>* stopping) {
  using namespace std::chrono_literals;
  MessagePool pool;
  PumpBuffers buffers;
  for (;;) {
    std::optional<protocol::ClientEvent> event;
    if (stopping) {
      if (stopping->load()) {
        // What was queued before the stop still goes out; later events do not.
        for (std::size_t left = events.size(); left > 0;) {
          auto next = events.try_recv();
          if (!next) return;
          const std::size_t more = std::min(left - 1, kBatchEvents - 1);
          pump_batch(*next, events, more, state, clock, max_queued_bytes, pool, buffers);
          left -= more + 1;
        }
        return;
      }
      auto next = events.recv_timeout(100ms);
      if (!next) {
        if (next.error() == util::RecvTimeoutError::Closed) return;
        continue;
      }
      event = std::move(*next);
    } else {
      event = events.recv();
      if (!event) return;
    }
    pump_batch(*event, events, kBatchEvents - 1, state, clock, max_queued_bytes, pool, buffers);
  }
}

}  // namespace tavo::server
