#include "server/event_pump.h"

#include <chrono>
#include <new>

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

void pump_one(protocol::ClientEvent& event, ServerState& state, util::Clock& clock,
              std::size_t max_queued_bytes) {
  account_event(event, state, clock);
  const protocol::OkEvent* ok = event.ok_event();
  if (!ok || !std::holds_alternative<protocol::OkEvent::Log>(ok->value))
    TAVO_TRACE("Event: {}", event);

  auto text = std::make_shared<std::string>();
  try {
    text->reserve(128);
    event.serialize(*text);
  } catch (const std::bad_alloc& e) {
    TAVO_ERROR("Unable to create json {}", e.what());
    return;
  }
  state.clients.broadcast(std::move(text), max_queued_bytes);
}

}  // namespace

void event_pump(EventReceiver& events, ServerState& state, util::Clock& clock,
                std::size_t max_queued_bytes, const std::atomic<bool>* stopping) {
  using namespace std::chrono_literals;
  for (;;) {
    std::optional<protocol::ClientEvent> event;
    if (stopping) {
      if (stopping->load()) {
        // What was queued before the stop still goes out; later events do not.
        for (std::size_t left = events.size(); left > 0; --left) {
          auto next = events.try_recv();
          if (!next) return;
          pump_one(*next, state, clock, max_queued_bytes);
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
    pump_one(*event, state, clock, max_queued_bytes);
  }
}

}  // namespace tavo::server
